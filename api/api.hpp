// The service operations, one per command, and the request layer they send
// through. Operations return success or one Error whose text the user sees;
// they never print failures and never exit. A registry file that cannot be
// read or written stops an operation with the Error that config gives,
// passed on unchanged.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/https.hpp"

namespace api {

// ---- Request layer ----

// Extra headers of a request, by name; names are canonicalised when set.
using Headers = std::map<std::string, std::string>;

// An answer with status 200 (every other status is turned into an Error).
using Answer = https::Response;

// A request with the access token as the "Authorization" header, verbatim
// (also when empty). `body`, when given, is sent whole with its exact length.
Result<Answer> authenticatedRequest(const std::string& token, const std::string& method,
                                    const std::string& endpoint, const Headers* headers,
                                    std::optional<std::string> body);

// A file moving with a request: `upload` (when given) is read while the
// request is sent, and the body of a 200 answer goes to `download` (when
// given) as it arrives; neither is ever held whole in memory.
// When `refusedHeaders` is given, the headers of an answer other than 200
// are put there, so that the caller can tell one refusal from another.
struct Transfer {
  std::optional<https::BodySource> upload;
  https::BodySink download;
  https::HeaderList* refusedHeaders = nullptr;
};

// A GET with the access token that names what the caller holds in
// If-None-Match (among `headers`): a "304 Not Modified" answer is a success
// too, with that status and no body.
Result<Answer> revalidatingRequest(const std::string& token, const std::string& endpoint,
                                   const Headers& headers);

// authenticatedRequest for a file transfer.
Result<Answer> authenticatedRequest(const std::string& token, const std::string& method,
                                    const std::string& endpoint, const Headers* headers, Transfer transfer);

// The same without "Authorization".
Result<Answer> unauthenticatedRequest(const std::string& method, const std::string& endpoint,
                                      const Headers* headers, std::optional<std::string> body);

// Sets the extra headers on the prepared request (under canonical names),
// sends it, and judges the answer: 200 is success; any other status gives the
// error "STATUS-TEXT. BODY" (and, when `refusedHeaders` is given, the
// answer's headers there).
Result<Answer> makeRequest(https::Request req, const Headers* headers,
                           https::HeaderList* refusedHeaders = nullptr);

// While one is alive, every request of the request layer goes out over one
// kept-alive connection (https::Connection), opened at its first request:
// the added commands that send many requests (sync, status, history) make
// one for their run. Without one, each request gets a new client of its
// own. One made while another is alive shares that one's connection.
class SharedConnection {
 public:
  SharedConnection();
  ~SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

 private:
  std::unique_ptr<https::Connection> own_;  // none when an outer one serves
};

// "content-type" -> "Content-Type": first letter and every letter after a
// hyphen upper case, all others lower case.
std::string canonicalHeaderName(std::string_view name);

// ---- Account operations ----

Status Register(const std::string& email, const std::string& password);
Status Login(const std::string& email, const std::string& password);
// arg: "all", "others", or anything else for this machine's session only.
Status Logout(const std::string& arg);
Status ChangePassword(const std::string& currentPassword, const std::string& newPassword);
Status SendPasswordResetEmail(const std::string& email);
Status ResetPassword(const std::string& token, const std::string& password);

// ---- File operations ----

Status Add(const std::string& key, const std::string& filePath);
Status Remove(const std::string& key);
Status Push(const std::string& key);
Status Pull(const std::string& key);
Status Update();
Status List();

// ---- Encryption ----

// What enable did: the files now stored encrypted, the unencrypted versions
// the service dropped and the current ones it still holds unencrypted, and
// the recovery code to show once; `replacedCode` when it takes the place of
// the code of a run cut short.
struct EncryptionEnabled {
  int files = 0;
  long long dropped = 0;
  long long kept = 0;
  std::string recoveryCode;
  bool replacedCode = false;
};
// Makes the data key, keeps it here, gives the service the key wrapped
// under `password` and a new recovery code, re-uploads every file
// encrypted and has the service drop the unencrypted versions. On an
// account with a key already, finishes what a run cut short left (the key
// unlocked with `password`) and wraps the key under a fresh recovery code;
// with nothing left, changes nothing and says encryption is on already.
Result<EncryptionEnabled> EnableEncryption(const std::string& password);

struct EncryptionState {
  bool on = false;
  std::string keyId;  // when on
  bool held = false;  // this machine holds the key
};
Result<EncryptionState> EncryptionStatus();

// Unlocks the account's key with the recovery code, keeps it here, and
// wraps it anew under `password`, the account's password now.
Status RecoverEncryption(const std::string& recoveryCode, const std::string& password);

// What disable did: the files sent again as plaintext, and the encrypted
// kept versions the service dropped with the key.
struct EncryptionDisabled {
  int files = 0;
  long long dropped = 0;
};
// Unlocks the account's key with `password`, re-uploads every encrypted
// file as plaintext with its default path opened, then has the service
// remove the key (and the encrypted kept versions) and drops it here.
Result<EncryptionDisabled> DisableEncryption(const std::string& password);

// One entry of the account's file list.
struct updateResponse {
  std::string Key;
  std::string DefaultPath;
};

// Pure: the body of the file-list answer as entries; a body that is not one
// well-formed JSON array gives no entries.
std::vector<updateResponse> decodeFileList(std::string_view body);

// `str` followed by repeats of `pad`, cut to `length` bytes; a `str` longer
// than `length` bytes comes back unchanged.
std::string padRight(const std::string& str, const std::string& pad, std::size_t length);

}  // namespace api
