// Outgoing mail as the handlers see it: a message and a Mailer that sends
// it. The service's assembly chooses the Mailer (server/mail.hpp).
#pragma once

#include <string>

#include "platform/error.hpp"

namespace server {

struct MailMessage {
  std::string to;
  std::string subject;
  std::string body;  // lines end in "\n"; sending makes them CRLF
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Status send(const MailMessage& message) = 0;
};

}  // namespace server
