// The reason phrases of HTTP status codes, as RFC 9110 and the later
// registrations name them: one table for the client and the service.
#pragma once

#include <string_view>

// "Not Found" for 404; "" for a code that has no name.
std::string_view standardReasonPhrase(int status);
