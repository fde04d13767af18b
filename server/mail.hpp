// The Mailers of outgoing mail (the password-reset messages): written as files into
// an outbox folder (for local use and tests) or sent through an SMTP server
// with libcurl.
#pragma once

#include <memory>
#include <string>

#include "platform/error.hpp"
#include "server/service/mailer.hpp"
#include "server/settings.hpp"

namespace server {

// Each message becomes one file <outbox>/<time>-<random>.eml, mode 0600,
// renamed into place whole so that a reader never sees half a message.
std::unique_ptr<Mailer> outboxMailer(std::string outboxDir, std::string from);

std::unique_ptr<Mailer> smtpMailer(const Settings& settings);

}  // namespace server
