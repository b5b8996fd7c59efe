#include "transport/trust.hpp"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "log/process_lifetime.hpp"
#include "transport/certificate_store.hpp"
#include "transport/curl_library.hpp"

namespace orvik {

struct Trust::Share {
  Share() : handle(curl_share_init()) {
    if (handle == nullptr) {
      return;
    }
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // A new handle's own cache is empty: without this every session resolves the host again.
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  static void lock(CURL *, curl_lock_data data, curl_lock_access, void *userdata) {
    static_cast<Share *>(userdata)->mutexes[index(data)].lock();
  }
  static void unlock(CURL *, curl_lock_data data, void *userdata) {
    static_cast<Share *>(userdata)->mutexes[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return data < CURL_LOCK_DATA_LAST ? static_cast<std::size_t>(data) : 0;
  }

  CURLSH *const handle;
  const pid_t process = getpid();
  std::mutex mutexes[CURL_LOCK_DATA_LAST];
};

namespace {

// What tells one version of a bundle file from the next.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const FileVersion &other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

bool version_of(const std::string &path, FileVersion &version) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    return false;
  }
  version = FileVersion{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
  return true;
}

struct Trusts {
  Trusts() { use_curl_library(); } // so libcurl is released after the shares

  std::mutex mutex;
  std::shared_ptr<const Trust> system;
  // One entry per path, replaced when the file changes: rewrites never grow the cache.
  std::map<std::string, std::pair<FileVersion, std::shared_ptr<const Trust>>> bundles;
};

ProcessWide<Trusts> trusts;

} // namespace

Trust::Trust(std::unique_ptr<const CertificateStore> store, std::string bundle_path)
    : bundle_path_(std::move(bundle_path)), store_(std::move(store)),
      store_read_(store_ != nullptr) {}

Trust::~Trust() {
  idle_handles_.clear(); // they use the share
  // A share made in another process is the parent's, and its handles may still be attached to
  // it; one still in use here cannot be cleaned up either. Both are left as they are.
  if (share_ != nullptr && share_->process == getpid() &&
      (share_->handle == nullptr || curl_share_cleanup(share_->handle) == CURLSHE_OK)) {
    delete share_;
  }
}

std::shared_ptr<const Trust> Trust::system() {
  Trusts &all = trusts.get();
  const std::lock_guard<std::mutex> lock(all.mutex);
  if (!all.system) {
    all.system.reset(new Trust(nullptr, ""));
  }
  return all.system;
}

std::shared_ptr<const Trust> Trust::from_bundle(const std::string &path) {
  Trusts &all = trusts.get();
  const std::lock_guard<std::mutex> lock(all.mutex);
  FileVersion version;
  if (!version_of(path, version)) {
    all.bundles.erase(path);
    return nullptr;
  }
  if (const auto it = all.bundles.find(path); it != all.bundles.end()) {
    if (it->second.first == version) {
      return it->second.second;
    }
    all.bundles.erase(it); // sessions using the old version keep it
  }
  auto store = CertificateStore::read_bundle(path);
  if (!store) {
    return nullptr; // not cached, so a mended file is read on the next call
  }
  std::shared_ptr<const Trust> trust(new Trust(std::move(store), path));
  all.bundles.emplace(path, std::make_pair(version, trust));
  return trust;
}

bool Trust::install(void *ssl_ctx) const {
  const std::lock_guard<std::mutex> lock(store_mutex_);
  if (!store_read_) {
    // Only the system's certificates are read here, at the first TLS connection: plain-HTTP
    // sessions never pay for parsing the system's bundle.
    store_ = CertificateStore::read_system();
    store_read_ = true;
  }
  if (!store_) {
    return false;
  }
  store_->install(ssl_ctx);
  return true;
}

void *Trust::share() const {
  const std::lock_guard<std::mutex> lock(share_mutex_);
  if (share_ != nullptr && share_->process != getpid()) {
    share_ = nullptr; // the parent's: abandoned, never cleaned up here
  }
  if (share_ == nullptr) {
    share_ = new Share();
  }
  return share_->handle;
}

} // namespace orvik
