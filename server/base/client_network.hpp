// The client as the caps and throttles count it: an IPv4 address as it is
// (also when written IPv4-mapped), an IPv6 address by its /64 network, since
// one subscriber is handed a whole /64 and could otherwise count as billions.
#pragma once

#include <string>
#include <string_view>

namespace server {

// "192.0.2.1" for "192.0.2.1" and "::ffff:192.0.2.1"; "2001:db8::/64" for
// any address of that network. Text that is no IPv6 address comes back as
// it is.
std::string clientNetwork(std::string_view address);

}  // namespace server
