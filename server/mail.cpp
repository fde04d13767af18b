/*
 * Turns a message into mail text once, in formatMail, and delivers it in one of two ways:
 * OutboxMailer writes it to a file, SmtpMailer lets libcurl pull it through readUpload. Both
 * classes stay private here; callers get them as a Mailer from the two factory functions at the
 * end. The mailers hold only settings that send reads, and each send builds its own text and its
 * own libcurl handle.
 */
#include "server/mail.hpp"

#include <algorithm>
#include <ctime>

#include <curl/curl.h>

#include "platform/local_files.hpp"
#include "server/base/secrets.hpp"

namespace server {
namespace {

// The time is broken down as UTC, which is what makes the fixed +0000 right. gmtime_r fills a
// local struct, so sends on two threads do not share a buffer.
std::string dateHeader() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text;
}

// Expects bare LF line ends: "a\n" becomes "a\r\n", while a CR already there would be doubled. The
// reserve guesses one line end in 32 characters; more of them only cost a reallocation.
std::string withCrlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The message as RFC 5322 text with CRLF line ends.
std::string formatMail(const MailMessage& message, const std::string& from) {
  // The lone "\n" before the body is the empty line that ends the headers.
  std::string text = "From: " + from + "\n" + "To: " + message.to + "\n" +
                     "Subject: " + message.subject + "\n" + "Date: " + dateHeader() + "\n" +
                     "MIME-Version: 1.0\n" + "Content-Type: text/plain; charset=utf-8\n" +
                     "Content-Transfer-Encoding: 8bit\n" + "\n" + message.body;
  return withCrlf(text);
}

class OutboxMailer : public Mailer {
 public:
  OutboxMailer(std::string dir, std::string from) : dir_(std::move(dir)), from_(std::move(from)) {}

  Status send(const MailMessage& message) override {
    // The token part keeps two messages of the same second from taking one file name.
    std::string name = std::to_string(std::time(nullptr)) + "-" + newToken().substr(0, 12);
    return writeFileAtomically(dir_ + "/" + name + ".eml", formatMail(message, from_), 0600);
  }

 private:
  std::string dir_;
  std::string from_;
};

struct Upload {
  std::string text;
  std::size_t sent = 0;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* upload = static_cast<Upload*>(data);
  // With 100 bytes of text, 64 already sent and room for 64, n is min(64, 36) = 36. The next call
  // gives 0, which libcurl takes as the end of the message.
  std::size_t n = std::min(size * count, upload->text.size() - upload->sent);
  upload->text.copy(buffer, n, upload->sent);
  upload->sent += n;
  return n;
}

class SmtpMailer : public Mailer {
 public:
  explicit SmtpMailer(const Settings& settings)
      : url_(settings.smtpUrl),
        from_(settings.mailFrom),
        user_(settings.smtpUser),
        password_(settings.smtpPassword) {}

  Status send(const MailMessage& message) override {
    CURL* curl = curl_easy_init();
    if (!curl) return Error{"smtp: cannot start libcurl"};
    // libcurl gets pointers to this struct, to the recipient list and to the error buffer, not
    // copies, so all three must last until curl_easy_perform returns.
    Upload upload{formatMail(message, from_)};
    std::string sender = "<" + from_ + ">";
    std::string recipient = "<" + message.to + ">";
    curl_slist* recipients = curl_slist_append(nullptr, recipient.c_str());
    char errors[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // smtp:// URLs still upgrade to TLS, and refuse to send without it.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, sender.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    // Keeps libcurl from using signals for its time-outs, which does not go well with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!user_.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    }
    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    if (code == CURLE_OK) return Status::success();
    // The buffer starts empty and stays so when libcurl has no details; the general text for the
    // code then stands in.
    return Error{std::string("smtp: ") + (errors[0] ? errors : curl_easy_strerror(code))};
  }

 private:
  std::string url_;
  std::string from_;
  std::string user_;
  std::string password_;
};

}  // namespace

std::unique_ptr<Mailer> outboxMailer(std::string outboxDir, std::string from) {
  return std::make_unique<OutboxMailer>(std::move(outboxDir), std::move(from));
}

std::unique_ptr<Mailer> smtpMailer(const Settings& settings) {
  return std::make_unique<SmtpMailer>(settings);
}

}  // namespace server
