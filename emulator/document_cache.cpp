/*
 * Pairs a map of documents with a list of their keys in order of use. Each entry holds the
 * iterator of its own list node, which splice moves to the front without invalidating it; map,
 * list and byte count change together under the mutex.
 */
#include "document_cache.hpp"

namespace emulator {

std::shared_ptr<CompressedDocument> DocumentCache::find(const std::string &key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) {
    return nullptr;
  }
  uses_.splice(uses_.begin(), uses_, found->second.use);
  return found->second.document;
}

std::shared_ptr<CompressedDocument> DocumentCache::insert(const std::string &key,
                                                          std::string text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    uses_.splice(uses_.begin(), uses_, found->second.use);
    return found->second.document;
  }
  auto document = std::make_shared<CompressedDocument>(std::move(text));
  bytes_ += document->text().size();
  uses_.push_front(key);
  entries_.emplace(key, Entry{document, uses_.begin()});
  // With a budget of 10, adding 8 bytes to 6 makes 14, so the older document goes and 8 remain.
  while (bytes_ > budget_ && uses_.size() > 1) {
    const auto oldest = entries_.find(uses_.back());
    bytes_ -= oldest->second.document->text().size();
    entries_.erase(oldest);
    uses_.pop_back();
  }
  return document;
}

} // namespace emulator
