/*
 * The four file operations return an Error without looking at their arguments, so a caller takes
 * its failure branch and nothing on disk changes.
 */
#include "platform/files.hpp"
// Not built yet.
OpenFile& OpenFile::operator=(OpenFile&&) noexcept { return *this; }
OpenFile::~OpenFile() {}
Result<OpenFile> openForReading(const std::string&) { return Error{"not built"}; }
Result<std::string> readToEnd(const OpenFile&, const std::string&) { return Error{"not built"}; }
Status replaceFile(const std::string&, const std::string&, mode_t) { return Error{"not built"}; }
Status makeDirectories(const std::string&) { return Error{"not built"}; }
