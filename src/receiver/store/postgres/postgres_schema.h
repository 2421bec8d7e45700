#pragma once

#include "base/result.h"
#include "receiver/store/postgres/postgres_connection.h"

namespace nimbrel::receiver {

// The schema this receiver writes in PostgreSQL. An older one is migrated forward at the start; a
// newer one is refused.
inline constexpr int kPostgresSchemaVersion = 2;

// Whether the schema may be taken, and takes it forward to this version: in one transaction under
// the migration lock, so that of receivers started together one migrates and the others find it
// done. A database holding tables of something else, or a schema newer than this one, is refused
// untouched.
Status migratePostgresSchema(PostgresConnection& db);

// Checks on a new connection that the schema is still this one.
Status checkPostgresSchema(PostgresConnection& connection);

}  // namespace nimbrel::receiver
