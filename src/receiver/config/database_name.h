#pragma once

#include <string>
#include <string_view>

namespace nimbrel::receiver {

// Whether -db names a PostgreSQL database rather than a SQLite file: a postgresql:// or
// postgres:// URL, or a libpq key/value string ("host=/run/postgresql dbname=fleet"), which begins
// with a key word and "=". A file whose name would read as one is given with a folder ("./a=b").
bool namesPostgres(std::string_view database);

// What a password is shown as, as maskURLPassword shows one.
inline constexpr std::string_view kMaskedPassword = "xxxxx";

// The connection string as the log may show it: the password of a URL masked as the agent masks
// its own, and that of a key/value string ("password=...") too.
std::string maskConnectionPassword(std::string_view connection);

}  // namespace nimbrel::receiver
