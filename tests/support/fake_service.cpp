#include "tests/support/fake_service.hpp"
// Not built yet.
namespace testing_support {
struct FakeService::State {};
std::optional<std::string> RecordedRequest::header(std::string_view) const { return std::nullopt; }
int RecordedRequest::headerCount(std::string_view) const { return 0; }
FakeService::FakeService() {}
FakeService::~FakeService() {}
std::string FakeService::baseUrl() const { return ""; }
int FakeService::port() const { return 0; }
std::string FakeService::certificateFile() const { return ""; }
void FakeService::answerWith(std::function<ScriptedAnswer(const RecordedRequest&)>) {}
void FakeService::answerAlways(ScriptedAnswer) {}
std::vector<RecordedRequest> FakeService::requests() const { return {}; }
}  // namespace testing_support
