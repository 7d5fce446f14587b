// A password in --db is out of the process list while zmk-cli runs, in its
// own command line and in every child's, yet reaches the database; it is
// said once where it belongs instead, and shows in no output or record.
#include "tests/station/line_support.h"
#include "tests/support/pg_cluster.h"

#include <algorithm>

namespace {

const char *const WARNING = "zmk-cli: warning: --db holds a password";

std::string cmdline(pid_t pid)
{
    std::string text = sim_slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// A station on a PostgreSQL server with the password in its URI, while a
// device runs: neither zmk-cli's command line nor its child's holds it.
TEST(DbPassword, NotInTheProcessListOfTheStationOrItsChildren)
{
    device_sims sims;
    const std::string &dir = sims.dir, log = dir + "/log.jsonl";
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
    std::string why;
    pg_cluster *server = pg_cluster_new(&why);
    ASSERT_TRUE(server) << why;
    std::string uri = pg_cluster_uri(server); // the cluster trusts 127.0.0.1: any password goes
    uri.replace(uri.find("zmk@"), 4, "zmk:sekr1t@");
    const run_result pool = run_program(
        {ZMK_CLI, "--db", uri, "--new-pool", "--serial-at", "0x100", "--serial-start", "1"}, dir);
    EXPECT_EQ(pool.status, 0) << pool.err;

    station st;
    ASSERT_TRUE(st.start(dir, {ZMK_CLI, "--station", "--match", dir + "/dut*", "--db=" + uri,
                               "--serial-pool", "default", "--log", log}))
        << sim_slurp(st.err);
    ASSERT_TRUE(sims.start({"--baud", "230400", "--erase-ms", "20", "--link", dir + "/dut0"}));
    std::vector<pid_t> children;
    ASSERT_TRUE(wait_for(10000, [&] { return !(children = children_of(st.pid)).empty(); }));
    const std::string own = cmdline(st.pid);
    EXPECT_TRUE(has(own, "--db=postgresql://zmk:***@127.0.0.1:")) << own;
    EXPECT_FALSE(has(own, "sekr1t")) << own;
    for (pid_t child : children) {
        const std::string line = cmdline(child);
        EXPECT_TRUE(has(line, "zmk-device")) << line;
        EXPECT_FALSE(has(line, "sekr1t")) << line;
    }
    EXPECT_TRUE(st.says("1 programmed: 1 ok", 30000)) << sim_slurp(st.out) << sim_slurp(st.err);
    kill(st.pid, SIGINT);
    EXPECT_EQ(wait_exit(st.pid, 10000), 0);
    st.pid = -1;

    const run_result rows = run_program(
        {"psql", pg_cluster_uri(server), "-X", "-A", "-t", "-c", "SELECT count(*) FROM records"},
        dir);
    EXPECT_EQ(rows.out, "1\n") << rows.err;
    pg_cluster_free(server);
    const std::string err = sim_slurp(st.err);
    EXPECT_EQ(count(err, WARNING), 1u) << err;
    EXPECT_TRUE(has(err, "~/.pgpass") && has(err, "PGPASSWORD")) << err;
    EXPECT_EQ(count(pool.err, WARNING), 1u) << pool.err;
    EXPECT_FALSE(has(sim_slurp(st.out) + err + sim_slurp(log) + pool.out, "sekr1t"));
}
