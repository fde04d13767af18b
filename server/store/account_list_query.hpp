// The query behind Store::listAccounts, in SQL that SQLite and PostgreSQL
// read alike: one row per account, oldest first, with the members of
// AccountOverview in order. The last activity is the latest of the
// registration, the sessions' starts and the files' uploads (max skips
// what an account has none of). The bytes are cast: PostgreSQL's sum of
// bigints is a numeric, which the store reads as no integer.
#pragma once

namespace server {

inline constexpr const char* kAccountListQuery =
    "SELECT a.id, a.email, "
    "(SELECT count(*) FROM files f WHERE f.account_id = a.id), "
    "CAST((SELECT coalesce(sum(f.size), 0) FROM files f WHERE f.account_id = a.id) + "
    "(SELECT coalesce(sum(v.size), 0) FROM file_versions v JOIN files f ON f.id = v.file_id "
    " WHERE f.account_id = a.id) AS BIGINT), "
    "(SELECT count(*) FROM sessions s WHERE s.account_id = a.id), "
    "(SELECT max(moment) FROM (SELECT a.created_at AS moment "
    " UNION ALL SELECT max(s.created_at) FROM sessions s WHERE s.account_id = a.id "
    " UNION ALL SELECT max(f.modified) FROM files f WHERE f.account_id = a.id) AS moments) "
    "FROM accounts a ORDER BY a.id";

}  // namespace server
