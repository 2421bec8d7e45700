// Which -db names PostgreSQL, and how its connection string shows in the log.

#include "receiver/config/database_name.h"

#include <gtest/gtest.h>

namespace nimbrel::receiver {
namespace {

// Blanks before the key word and around '=' are allowed, but what stands before '=' must be a
// whole key word: "/srv/a=b.db" has slashes there and "=x" has nothing, so both are files. A
// scheme needs its "://", which "postgresql.db" lacks.
TEST(DatabaseNameTest, ConnectionStringsAreToldFromFiles) {
  const struct {
    const char* database;
    bool postgres;
  } cases[] = {
      {"postgresql://fleet@db.example/fleet", true},
      {"postgres:///fleet?host=/run/postgresql", true},
      {"host=/run/postgresql dbname=fleet", true},
      {"  dbname = fleet", true},
      {"service=fleet", true},
      {"/var/lib/nimbrel-receiver/fleet.db", false},
      {"fleet.db", false},
      {"./a=b.db", false},
      {"/srv/a=b.db", false},
      {"=x", false},
      {"postgresql.db", false},
      {"my-fleet=old.db", false},  // '-' is not in a key word
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namesPostgres(c.database), c.postgres) << c.database;
  }
}

// The mask is always five x's, so it does not give away the password's length. A quoted value is
// replaced up to its closing quote, past the blank and the escaped quote inside. The key must be
// exactly "password": passfile stays, and so does "mypassword=x", which is the value of dbname.
TEST(DatabaseNameTest, ThePasswordIsMaskedInEveryForm) {
  const struct {
    const char* connection;
    const char* shown;
  } cases[] = {
      {"postgresql://nimbrel:s3cret@db:5432/fleet", "postgresql://nimbrel:xxxxx@db:5432/fleet"},
      {"postgres://db/fleet?user=n&password=s3cret&sslmode=verify-full",
       "postgres://db/fleet?user=n&password=xxxxx&sslmode=verify-full"},
      {"postgres://db/fleet?password=s3cret", "postgres://db/fleet?password=xxxxx"},
      {"postgresql://nimbrel@db/fleet", "postgresql://nimbrel@db/fleet"},
      {"host=db password=s3cret dbname=fleet", "host=db password=xxxxx dbname=fleet"},
      {"host=db password = 's3 cr\\'et' dbname=fleet", "host=db password = xxxxx dbname=fleet"},
      {"password=s3cret", "password=xxxxx"},
      {"host=db passfile=/etc/pgpass", "host=db passfile=/etc/pgpass"},
      {"host=db dbname=mypassword=x", "host=db dbname=mypassword=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskConnectionPassword(c.connection), c.shown) << c.connection;
  }
}

}  // namespace
}  // namespace nimbrel::receiver
