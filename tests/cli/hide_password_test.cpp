// A --db password masked where it sits, never lengthening the argument, and
// masked in argv itself, whichever way --db is written.
#include "app/cli/hide_password.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string masked(const std::string &db, bool expect_found = true)
{
    bool found = !expect_found;
    const std::string out = cli_db_masked(db, &found);
    EXPECT_EQ(found, expect_found) << db;
    EXPECT_LE(out.size(), db.size()) << db;
    return out;
}

} // namespace

TEST(HidePassword, EachPlaceAPasswordSits)
{
    EXPECT_EQ(masked("postgresql://u:sekr1t@127.0.0.1:5432/x"),
              "postgresql://u:***@127.0.0.1:5432/x");
    EXPECT_EQ(masked("postgres://u:p%40ss@h"), "postgres://u:***@h");
    EXPECT_EQ(masked("postgresql://u@h/d?sslmode=require&password=sekr1t&application_name=a"),
              "postgresql://u@h/d?sslmode=require&password=***&application_name=a");
    EXPECT_EQ(masked("postgresql://u:one@h/d?password=two#password=x"),
              "postgresql://u:***@h/d?password=***#password=x");
    EXPECT_EQ(masked("host=h password=sekr1t dbname=d"), "host=h password=*** dbname=d");
    EXPECT_EQ(masked("host=h password = 'it\\'s me' dbname=d"), "host=h password = '***' dbname=d");
    // No password: nothing changes.
    for (const char *db : {"postgresql://u@h:5432/d", "postgresql://h/d?user=u", "line.db",
                           "/data/password=x.db", "postgresql://u:@h/d", "host=h user=u"})
        EXPECT_EQ(masked(db, false), db);
}

TEST(HidePassword, ArgvIsRewrittenInPlace)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps its own copy of the command line";
#endif
    std::vector<std::string> given{"zmk-cli",
                                   "--db",
                                   "postgresql://u:sekr1t@127.0.0.1:1/x",
                                   "--db=host=h password=sekr1t",
                                   "--log",
                                   "postgresql://u:notadb@h/x"};
    std::vector<char *> argv;
    for (std::string &a : given)
        argv.push_back(a.data());
    ASSERT_TRUE(cli_hide_password(int(argv.size()), argv.data()));
    EXPECT_STREQ(argv[2], "postgresql://u:***@127.0.0.1:1/x");
    // The rest of the old argument is cleared, not left behind the new end.
    EXPECT_EQ(given[2].find("1t"), std::string::npos);
    EXPECT_STREQ(argv[3], "--db=host=h password=***");
    EXPECT_STREQ(argv[5], "postgresql://u:notadb@h/x") << "only --db values";
    EXPECT_FALSE(cli_hide_password(2, argv.data()));
}
