#include "connection.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace emulator {
namespace {

/// Port and address of a socket end; false for anything but a connected IPv4 TCP socket.
bool endpoint(int fd, bool peer, std::string &address, int &port) {
  sockaddr_in in{};
  socklen_t size = sizeof in;
  auto *const generic = reinterpret_cast<sockaddr *>(&in);
  if ((peer ? getpeername(fd, generic, &size) : getsockname(fd, generic, &size)) != 0 ||
      in.sin_family != AF_INET) {
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  address = text;
  port = ntohs(in.sin_port);
  return true;
}

/// cpp-httplib hands a plain-HTTP handler no socket: find the one whose two ends are the
/// request's among the process's descriptors.
int find_socket(const httplib::Request &request) {
  const std::unique_ptr<DIR, int (*)(DIR *)> directory(opendir("/proc/self/fd"), closedir);
  if (directory == nullptr) {
    return -1;
  }
  while (const dirent *entry = readdir(directory.get())) {
    char *end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') {
      continue;
    }
    struct stat status {};
    if (fstat(static_cast<int>(fd), &status) != 0 || !S_ISSOCK(status.st_mode)) {
      continue;
    }
    std::string address;
    int port = 0;
    if (!endpoint(static_cast<int>(fd), false, address, port) || port != request.local_port ||
        !endpoint(static_cast<int>(fd), true, address, port) || port != request.remote_port ||
        address != request.remote_addr) {
      continue;
    }
    return static_cast<int>(fd);
  }
  return -1;
}

} // namespace

bool close_connection(const httplib::Request &request) {
  const int fd = request.ssl != nullptr ? SSL_get_fd(request.ssl) : find_socket(request);
  // Shut down, never closed: the server still owns the descriptor and closes it itself.
  return fd >= 0 && shutdown(fd, SHUT_RDWR) == 0;
}

} // namespace emulator
