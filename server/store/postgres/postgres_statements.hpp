// The statements that the PostgreSQL store's parts prepare on each of their
// connections, for the test that checks how each finds its rows.
#pragma once

#include <span>

#include "server/store/postgres/postgres_connection.hpp"

namespace server::postgres {

std::span<const PreparedStatement> storeStatements();
std::span<const PreparedStatement> chunkStatements();
std::span<const PreparedStatement> attemptStatements();
std::span<const PreparedStatement> usageStatements();

}  // namespace server::postgres
