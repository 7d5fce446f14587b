// The ledger's rules, on every backend the build has: the order numbers are
// handed out in, what a run's end does to its number, pools defined once,
// reservations nobody will end, and the schema's version.
#include "tests/database/store_db.h"

#include <chrono>
#include <thread>

namespace {

class Ledger : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override
    {
        db = store_db_new(GetParam());
        std::string why;
        t = store_open(db, &why);
        ASSERT_TRUE(t) << why;
    }
    void TearDown() override { store_close(t); }

    line_status try_reserve(const std::string &pool, const std::string &run, uint64_t *value,
                            std::string *why)
    {
        return store_reserve(t, pool, store_db_who(run, "bench-3", 42), value, why);
    }

    uint64_t reserve(const std::string &pool, const std::string &run, int64_t pid = 42,
                     const std::string &host = "bench-3", const std::string &machine = "machine-a")
    {
        uint64_t value = 0;
        std::string why;
        EXPECT_EQ(store_reserve(t, pool, store_db_who(run, host, pid, machine), &value, &why),
                  LINE_OK)
            << why;
        return value;
    }

    line_status finish(const std::string &run, const std::string &pool, uint64_t value,
                       const char *state)
    {
        std::string why;
        return store_finish(t, store_db_record(run, pool, value, state), &why);
    }

    std::string state(const std::string &pool, uint64_t value)
    {
        const auto rows =
            store_db_query(db, "SELECT state FROM serials WHERE pool = $1 AND value = $2",
                           {store_text(pool), store_int(int64_t(value))});
        return rows.size() == 1 ? rows[0][0].value_or("NULL") : "none";
    }

    // Every number's state in order: "spoiled reserved ...".
    std::string states()
    {
        std::string out;
        for (const store_row &row : store_db_query(db, "SELECT state FROM serials ORDER BY value"))
            out.append(out.empty() ? "" : " ").append(row[0].value_or("NULL"));
        return out;
    }

    std::string db;
    store *t = nullptr;
};

store_pool range(uint64_t start, uint64_t step, uint64_t last)
{
    return store_pool{"default", true, false, start, step, last, {}};
}

store_pool list(std::vector<uint64_t> values)
{
    return store_pool{"boards", true, true, 0, 1, 0, values};
}

} // namespace

// A range in steps; a number given back goes out next; a spoiled one never again; the
// range's end exhausts the pool.
TEST_P(Ledger, RangeHandsOutInOrderGivenBackFirstSpoiledNever)
{
    std::string why;
    ASSERT_EQ(store_pool_check(t, range(100, 10, 145), &why), LINE_OK) << why;
    EXPECT_EQ(reserve("default", "r1"), 100u);
    EXPECT_EQ(reserve("default", "r2"), 110u);
    EXPECT_EQ(reserve("default", "r3"), 120u);
    EXPECT_EQ(finish("r2", "default", 110, "returned"), LINE_OK);
    EXPECT_EQ(finish("r1", "default", 100, "spoiled"), LINE_OK);
    EXPECT_EQ(finish("r3", "default", 120, "used"), LINE_OK);
    EXPECT_EQ(state("default", 100), "spoiled");
    EXPECT_EQ(state("default", 120), "used");
    EXPECT_EQ(reserve("default", "r4"), 110u);
    EXPECT_EQ(reserve("default", "r5"), 130u);
    EXPECT_EQ(reserve("default", "r6"), 140u);
    uint64_t value = 0;
    EXPECT_EQ(try_reserve("default", "r7", &value, &why), LINE_EXHAUSTED);
    EXPECT_NE(why.find("the range 100 to 145 step 10"), std::string::npos) << why;
    EXPECT_EQ(store_pool_check(t, range(100, 10, 145), &why), LINE_EXHAUSTED);
    // The last value a range can hold.
    ASSERT_EQ(store_pool_check(t, {"top", true, false, INT64_MAX - 1, 1, INT64_MAX, {}}, &why),
              LINE_OK);
    EXPECT_EQ(reserve("top", "r8"), uint64_t(INT64_MAX - 1));
    EXPECT_EQ(reserve("top", "r9"), uint64_t(INT64_MAX));
    EXPECT_EQ(try_reserve("top", "r10", &value, &why), LINE_EXHAUSTED);
}

// A list goes out in its order; given-back values go out lowest position first.
TEST_P(Ledger, ListHandsOutInItsOrderUntilExhausted)
{
    std::string why;
    ASSERT_EQ(store_pool_check(t, list({7, 3, 9, 5}), &why), LINE_OK) << why;
    EXPECT_EQ(reserve("boards", "a"), 7u);
    EXPECT_EQ(reserve("boards", "b"), 3u);
    EXPECT_EQ(reserve("boards", "c"), 9u);
    EXPECT_EQ(reserve("boards", "d"), 5u);
    EXPECT_EQ(store_pool_check(t, list({7, 3, 9, 5}), &why), LINE_EXHAUSTED);
    EXPECT_EQ(finish("d", "boards", 5, "returned"), LINE_OK);
    EXPECT_EQ(finish("b", "boards", 3, "returned"), LINE_OK);
    EXPECT_EQ(store_pool_check(t, list({7, 3, 9, 5}), &why), LINE_OK) << why;
    EXPECT_EQ(reserve("boards", "e"), 3u);
    EXPECT_EQ(reserve("boards", "f"), 5u);
    uint64_t value = 0;
    EXPECT_EQ(try_reserve("boards", "g", &value, &why), LINE_EXHAUSTED);
}

// A pool keeps its first definition; the answer says what it holds and what differs.
TEST_P(Ledger, PoolKeepsItsFirstDefinition)
{
    std::string why;
    ASSERT_EQ(store_pool_check(t, range(1000, 1, 1999), &why), LINE_OK) << why;
    reserve("default", "r1");
    EXPECT_EQ(store_pool_check(t, range(1000, 1, 2999), &why), LINE_REFUSED);
    EXPECT_EQ(why, "the pool \"default\" is the range 1000 to 1999 (next 1001), not the range "
                   "1000 to 2999");
    ASSERT_EQ(store_pool_check(t, list({1, 2, 3}), &why), LINE_OK) << why;
    EXPECT_EQ(store_pool_check(t, list({1, 5, 3}), &why), LINE_REFUSED);
    EXPECT_EQ(why, "the pool \"boards\" is a list of 3 values, another list than the one given; "
                   "they differ first at position 2: 2 held, 5 given");
    EXPECT_EQ(store_pool_check(t, range(5, 0, 9), &why), LINE_REFUSED);
    EXPECT_EQ(store_pool_check(t, list({4, 8, 4}), &why), LINE_REFUSED);
    EXPECT_EQ(why, "the pool \"boards\": the list holds 4 twice");
    uint64_t value = 0;
    EXPECT_EQ(try_reserve("nowhere", "x", &value, &why), LINE_REFUSED);
}

// A run's record is kept once however often it comes; the ledger follows only its own run's
// number; what is no record is refused.
// A pool is made on purpose and is its whole definition: a new one never
// takes a name that is there, nor numbers another pool at its place hands
// out; a run uses only a pool that is there, and names the ones that are.
TEST_P(Ledger, NewPoolsAreMadeOnPurposeAndNeverOverlap)
{
    store_pool p = range(100, 1, 199);
    p.placed = true;
    p.at = 0x1f0;
    p.format = "u32le";
    std::string why;
    store_pool held;
    EXPECT_EQ(store_pool_open(t, p, STORE_POOL_EXISTING, false, &held, &why), LINE_REFUSED);
    EXPECT_NE(why.find("no pool \"default\" and no other pool"), std::string::npos) << why;
    ASSERT_EQ(store_pool_open(t, p, STORE_POOL_NEW, false, &held, &why), LINE_OK) << why;
    EXPECT_EQ(store_pool_open(t, p, STORE_POOL_NEW, false, &held, &why), LINE_REFUSED);
    EXPECT_NE(why.find("is there already"), std::string::npos) << why;

    store_pool other = list({7, 150, 300});
    other.placed = true;
    other.at = 0x1f0;
    other.format = "u32le";
    EXPECT_EQ(store_pool_open(t, other, STORE_POOL_NEW, false, &held, &why), LINE_REFUSED);
    EXPECT_NE(why.find("the pool \"default\" (the range 100 to 199 (next 100))"), std::string::npos)
        << why;
    other.format = "u32be"; // written otherwise: another number altogether
    EXPECT_EQ(store_pool_open(t, other, STORE_POOL_NEW, false, &held, &why), LINE_OK) << why;

    store_pool named{"boards"};
    named.numbers = false;
    EXPECT_EQ(store_pool_open(t, named, STORE_POOL_EXISTING, false, &held, &why), LINE_OK) << why;
    EXPECT_TRUE(held.list && held.placed && held.at == 0x1f0 && held.format == "u32be");
    named.name = "bords";
    EXPECT_EQ(store_pool_open(t, named, STORE_POOL_EXISTING, false, &held, &why), LINE_REFUSED);
    EXPECT_NE(why.find("the pools here: boards, default"), std::string::npos) << why;
    uint64_t next = 0, left = 0;
    ASSERT_EQ(store_pool_left(t, "default", &next, &left, &why), LINE_OK) << why;
    EXPECT_EQ(next, 100u);
    EXPECT_EQ(left, 100u);
    ASSERT_EQ(store_pool_left(t, "boards", &next, &left, &why), LINE_OK) << why;
    EXPECT_EQ(next, 7u);
    EXPECT_EQ(left, 3u);
}

TEST_P(Ledger, FinishKeepsEachRunOnce)
{
    std::string why;
    ASSERT_EQ(store_pool_check(t, range(1, 1, 100), &why), LINE_OK) << why;
    const uint64_t v = reserve("default", "run-1");
    const std::string line = store_db_record("run-1", "default", v, "used");
    EXPECT_EQ(store_finish(t, line, &why), LINE_OK) << why;
    EXPECT_EQ(store_finish(t, line, &why), LINE_OK) << why;
    EXPECT_EQ(store_db_query(db,
                             "SELECT record, serial_value, usb_serial FROM records WHERE run = $1",
                             {store_text("run-1")}),
              (std::vector<store_row>{{line, "1", "A10K3"}}));
    EXPECT_EQ(store_db_query(db, "SELECT event FROM serial_events WHERE value = 1 ORDER BY id"),
              (std::vector<store_row>{{"reserved"}, {"used"}}));
    EXPECT_EQ(finish("run-2", "", 0, nullptr), LINE_OK);
    // Another run's number: the record is kept, the number left to its run.
    reserve("default", "run-3");
    EXPECT_EQ(store_finish(t, store_db_record("run-4", "default", 2, "returned"), &why),
              LINE_REFUSED);
    EXPECT_NE(why.find("is reserved by run \"run-3\""), std::string::npos) << why;
    EXPECT_EQ(state("default", 2), "reserved");
    EXPECT_EQ(store_db_query(db, "SELECT COUNT(*) FROM records").at(0).at(0), "3");
    EXPECT_EQ(store_finish(t, "{\"run\":", &why), LINE_REFUSED);
}

// Each field in its column; a row the caller read already goes in as its JSON line would.
TEST_P(Ledger, FinishFromRowAsFromJson)
{
    std::string why;
    ASSERT_EQ(store_pool_check(t, range(1, 1, 100), &why), LINE_OK) << why;
    const std::string when = "2026-12-07T15:00:00Z";
    const auto line = [&](const std::string &run, uint64_t value) {
        return "{\"time\":\"" + when +
               "\",\"host\":\"bench-3\",\"port\":\"COM4\","
               "\"usb\":{\"vid\":\"0403\",\"pid\":\"6001\",\"serial\":\"A10K3\",\"location\":"
               "\"1-1.3\",\"product\":\"FT232R\"},\"image\":{\"name\":\"a.bin\",\"size\":60800,"
               "\"crc32\":\"1a2b3c4d\",\"written_crc32\":\"1a2b3c4e\"},\"result\":\"ok\",\"exit\":"
               "0,\"message\":null,\"seconds\":9.83,\"exchanges\":245,\"repeats\":1,\"serial\":"
               "{\"pool\":\"default\",\"value\":" +
               std::to_string(value) + ",\"bytes\":\"00\",\"state\":\"used\"},\"run\":\"" + run +
               "\",\"tool\":\"zmk-cli 0.1.0\"}";
    };
    const uint64_t a = reserve("default", "by-json"), b = reserve("default", "by-row");
    ASSERT_EQ(store_finish(t, line("by-json", a), &why), LINE_OK) << why;
    record_row row;
    ASSERT_TRUE(record_row_parse(line("by-row", b), &row));
    ASSERT_EQ(store_finish(t, row, line("by-row", b), &why), LINE_OK) << why;
    const auto stored = [&](const std::string &run) {
        return store_db_query(
            db,
            "SELECT time, host, port, usb_vid, usb_pid, usb_serial, usb_location, image_name, "
            "image_size, image_crc32, image_written_crc32, result, exit, message, seconds, "
            "exchanges, repeats, serial_pool, serial_bytes, serial_state FROM records WHERE "
            "run = $1",
            {store_text(run)});
    };
    const store_row expected = {when,       "bench-3", "COM4",    "0403",       "6001",
                                "A10K3",    "1-1.3",   "a.bin",   "60800",      "1a2b3c4d",
                                "1a2b3c4e", "ok",      "0",       std::nullopt, "9.83",
                                "245",      "1",       "default", "00",         "used"};
    EXPECT_EQ(stored("by-json"), std::vector<store_row>{expected});
    EXPECT_EQ(stored("by-row"), std::vector<store_row>{expected});
    EXPECT_EQ(state("default", b), "used");
}

bool alive_but_7(int64_t pid) { return pid != 7; }
bool none_alive(int64_t) { return false; }

// A pid tells only on the machine it was taken on: this machine's reservations whose
// process is gone are spoiled whatever station name they carry, another machine's never
// by its pid, even under this station's name; an older zmk-cli's (no machine) by the
// station's name, as before.
TEST_P(Ledger, GoneProcessesAreJudgedOnTheirOwnMachine)
{
    std::string why;
    ASSERT_EQ(store_pool_check(t, range(1, 1, 100), &why), LINE_OK) << why;
    reserve("default", "a-gone", 7, "bench-3", "machine-a");    // 1
    reserve("default", "b-live", 7, "bench-3", "machine-b");    // 2: same name and pid
    reserve("default", "a-renamed", 7, "bench-9", "machine-a"); // 3: this machine, another name
    reserve("default", "a-live", 8, "bench-3", "machine-a");    // 4
    reserve("default", "old-here", 7, "bench-3", "");           // 5: an older zmk-cli, this name
    reserve("default", "old-there", 7, "bench-4", "");          // 6
    int spoiled = 0;
    EXPECT_EQ(store_spoil_stale(t, "bench-3", "machine-a", alive_but_7, 3600, &spoiled, &why),
              LINE_OK)
        << why;
    EXPECT_EQ(spoiled, 3);
    EXPECT_EQ(states(), "spoiled reserved spoiled reserved spoiled reserved");
    EXPECT_EQ(store_db_query(db, "SELECT event, host, pid, machine FROM serial_events WHERE "
                                 "value = 3 ORDER BY id"),
              (std::vector<store_row>{{"reserved", "bench-9", "7", "machine-a"},
                                      {"spoiled", "bench-9", "7", "machine-a"}}));
    EXPECT_EQ(store_db_query(db, "SELECT machine FROM serials WHERE value IN (2, 5) ORDER BY "
                                 "value"),
              (std::vector<store_row>{{"machine-b"}, {std::nullopt}}));
    // Machine B, where pid 7 is gone too, spoils its own.
    EXPECT_EQ(store_spoil_stale(t, "bench-3", "machine-b", alive_but_7, 3600, &spoiled, &why),
              LINE_OK)
        << why;
    EXPECT_EQ(spoiled, 1);
    EXPECT_EQ(states(), "spoiled spoiled spoiled reserved spoiled reserved");
}

// Anyone's reservation not refreshed for the grace is spoiled; a process refreshes only
// its own (its machine and pid), not another's that shares its name and pid. A spoiled
// number whose device passed after all is used; one given back stays spoiled.
TEST_P(Ledger, UnrefreshedReservationsAreSpoiled)
{
    std::string why;
    ASSERT_EQ(store_pool_check(t, range(1, 1, 100), &why), LINE_OK) << why;
    reserve("default", "a", 8, "bench-3", "machine-a"); // 1
    reserve("default", "b", 8, "bench-3", "machine-b"); // 2
    reserve("default", "old", 8, "bench-3", "");        // 3
    reserve("default", "unknown", 9, "bench-4", "");    // 4: its machine could not be read
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_EQ(store_touch(t, "bench-3", "machine-a", 8, &why), LINE_OK) << why;
    ASSERT_EQ(store_touch(t, "bench-4", "", 9, &why), LINE_OK) << why;
    int spoiled = 0;
    EXPECT_EQ(store_spoil_stale(t, "bench-5", "machine-c", nullptr, 1, &spoiled, &why), LINE_OK)
        << why;
    EXPECT_EQ(spoiled, 2);
    EXPECT_EQ(states(), "reserved spoiled spoiled reserved");
    EXPECT_EQ(finish("b", "default", 2, "used"), LINE_OK);
    EXPECT_EQ(finish("old", "default", 3, "returned"), LINE_OK);
    EXPECT_EQ(states(), "reserved used spoiled reserved");
    EXPECT_EQ(reserve("default", "next"), 5u);
}

// A number's end is its device's: the record's start plus how long the run took, to the
// nearest second, however late the record comes; the database's now only when the record
// has no time. A spooled record written back before stale reservations are spoiled leaves
// its number reserved, then used.
TEST_P(Ledger, ANumbersEndIsItsDevicesOwn)
{
    std::string why;
    ASSERT_EQ(store_pool_check(t, range(1, 1, 100), &why), LINE_OK) << why;
    const auto ended = [&](const std::string &run, const std::string &time, const char *seconds) {
        const uint64_t v = reserve("default", run, 7);
        const std::string line =
            "{\"time\":" + time + ",\"seconds\":" + seconds +
            ",\"result\":\"ok\",\"serial\":{\"pool\":\"default\",\"value\":" + std::to_string(v) +
            ",\"state\":\"used\"},\"run\":\"" + run + "\"}";
        EXPECT_EQ(store_finish(t, line, &why), LINE_OK) << why;
        const auto rows = store_db_query(db,
                                         "SELECT ended_at, reserved_at FROM serials WHERE "
                                         "value = $1",
                                         {store_int(int64_t(v))});
        return rows.at(0);
    };
    EXPECT_EQ(ended("r1", "\"2026-12-07T15:00:00Z\"", "9.5").at(0), "2026-12-07T15:00:10Z");
    EXPECT_EQ(ended("r2", "\"2026-12-07T15:00:00Z\"", "9.49").at(0), "2026-12-07T15:00:09Z");
    EXPECT_EQ(ended("r3", "\"2026-12-31T23:59:50.5Z\"", "9.6").at(0), "2027-01-01T00:00:00Z");
    const store_row now = ended("r4", "null", "9.5");
    EXPECT_GE(now.at(0), now.at(1)) << "the database's now, not before the reservation";
    EXPECT_EQ(ended("r5", "\"yesterday\"", "null").at(0).value_or("").size(), 20u);

    int spoiled = 0;
    EXPECT_EQ(store_spoil_stale(t, "bench-3", "machine-a", none_alive, 3600, &spoiled, &why),
              LINE_OK)
        << why;
    EXPECT_EQ(spoiled, 0);
    const auto history = store_db_query(db, "SELECT event, time, pid, machine FROM serial_events "
                                            "WHERE value = 1 ORDER BY id");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].at(0), "reserved");
    EXPECT_EQ(history[1], (store_row{"used", "2026-12-07T15:00:10Z", "7", "machine-a"}));
}

// A database made by a newer zmk-cli is left alone.
TEST_P(Ledger, NewerSchemasAndOtherProgramsDatabasesAreRefused)
{
    store_close(t);
    t = nullptr;
    store_db_query(db, "UPDATE zmk_schema SET version = 99");
    std::string why;
    EXPECT_EQ(store_open(db, &why), nullptr);
    EXPECT_EQ(why, "the database " + store_display_name(db) +
                       " has schema version 99; this zmk-cli knows up to 5");
    // Nor is an upgrade mixed into a table of another program's name.
    store_db_query(db, "UPDATE zmk_schema SET version = 4");
    store_db_query(db, "DROP TABLE bays");
    EXPECT_EQ(store_open(db, &why), nullptr);
    EXPECT_NE(why.find("holds a table \"audit\" of another program beside zmk's"),
              std::string::npos)
        << why;

    // Another program's database is not mixed into.
    const std::string other = store_db_new(GetParam());
    store_db_query(other, "CREATE TABLE records (id INTEGER, what TEXT)");
    EXPECT_EQ(store_open(other, &why), nullptr);
    EXPECT_NE(why.find("holds a table \"records\" of another program"), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Store, Ledger, testing::ValuesIn(store_db_kinds()), store_db_kind_name);

TEST(StoreNames, PasswordsAreNeverShown)
{
    EXPECT_EQ(store_display_name("postgresql://u:secret@db/line"), "postgresql://u@db/line");
    EXPECT_EQ(store_display_name("postgres://u:p@ss@h:5432/d?sslmode=require&password=x"),
              "postgres://u@h:5432/d?sslmode=require");
    EXPECT_EQ(store_display_name("postgresql://db/line?password=x"), "postgresql://db/line");
    EXPECT_EQ(store_display_name("line:1@x.db"), "line:1@x.db");
    EXPECT_TRUE(store_is_server_name("postgres://db/line"));
    EXPECT_FALSE(store_is_server_name("records/postgresql.db"));
}

// libpq's own reason for a server nobody answers (Winsock started on Windows
// too), the password kept out of it.
TEST(StoreNames, AServerNobodyAnswersIsRefusedWithLibpqsReason)
{
    std::string why;
    EXPECT_EQ(store_open("postgresql://u:secret@127.0.0.1:1/line", &why), nullptr);
    EXPECT_NE(why.find("127.0.0.1"), std::string::npos) << why;
    EXPECT_EQ(why.find("secret"), std::string::npos) << why;
}
