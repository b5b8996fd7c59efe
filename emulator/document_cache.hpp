// Serialised large answers kept for later requests, within a memory budget.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "compression.hpp"

namespace emulator {

/// Thread-safe; the least recently used documents go first once the budget is spent (the
/// newest always stays). A document handed out stays valid while its answer is being sent.
class DocumentCache {
public:
  explicit DocumentCache(std::size_t budget_bytes) : budget_(budget_bytes) {}

  /// The document kept under `key`, or null.
  std::shared_ptr<CompressedDocument> find(const std::string &key);
  /// Keeps `text` under `key` and returns it; when another request stored one first, that one.
  std::shared_ptr<CompressedDocument> insert(const std::string &key, std::string text);

private:
  struct Entry {
    std::shared_ptr<CompressedDocument> document;
    std::list<std::string>::iterator use;
  };

  std::mutex mutex_;
  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::map<std::string, Entry> entries_;
  std::list<std::string> uses_; ///< most recent first
};

} // namespace emulator
