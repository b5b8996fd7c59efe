/*
 * Parses the URL with libcurl, asks the parsed form whether it holds a user, a password or login
 * options, and rewrites it only then. The deleters free the handle and the text on every return
 * path.
 */
#include "transport/redacted_url.hpp"

#include <curl/curl.h>

#include <memory>

namespace orvik {
namespace {

struct UrlDeleter {
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};

struct TextDeleter {
  void operator()(char *text) const { curl_free(text); }
};

// The text is fetched only to learn whether the part exists; it stays null when the part is
// absent, which curl_free accepts.
bool has_part(CURLU *url, CURLUPart part) {
  char *text = nullptr;
  const bool present = curl_url_get(url, part, &text, 0) == CURLUE_OK;
  curl_free(text);
  return present;
}

} // namespace

std::string redacted_url(const std::string &url) {
  const std::string unparsable = "<unparsable URL>";
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  // The flags libcurl itself uses for a transfer's URL, so every spelling it would send
  // credentials for is recognised here.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return unparsable;
  }
  CURLU *const u = parsed.get();
  if (!has_part(u, CURLUPART_USER) && !has_part(u, CURLUPART_PASSWORD) &&
      !has_part(u, CURLUPART_OPTIONS)) {
    return url;
  }
  char *text = nullptr;
  // Setting a part to null removes it. If any step fails the placeholder is returned, so the
  // original text never leaves through an error path.
  if (curl_url_set(u, CURLUPART_USER, "***", 0) != CURLUE_OK ||
      curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return unparsable;
  }
  const std::unique_ptr<char, TextDeleter> shown(text);
  return shown.get();
}

} // namespace orvik
