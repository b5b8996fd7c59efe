#include "orvik/http_client.hpp"

namespace orvik {

// Out of line so the vtable and typeinfo live in (and are exported from) the library.
IHttpClient::~IHttpClient() = default;

} // namespace orvik
