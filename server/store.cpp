#include "server/store.hpp"

#include <filesystem>
#include <system_error>

namespace server {

std::string Store::spoolFolder() const {
  std::error_code failure;
  std::filesystem::path folder = std::filesystem::temp_directory_path(failure);
  return failure ? std::string("/tmp") : folder.string();
}

}  // namespace server
