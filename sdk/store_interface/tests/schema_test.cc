// Schema versions: comparison, upgrade of files written by older releases,
// rebuild of files written by newer ones, and the process store's opening.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/store_interface/database.h"
#include "sdk/store_interface/store_interface.h"
#include "sdk/store_interface/tests/test_util.h"

namespace store_interface {
namespace {

using store_test::Query;
using store_test::Rows;
using store_test::Scalar;
using store_test::TempDir;

// Checks how two version texts compare, then what opening does to database files that carry
// another schema version. The file tests write a starting file with Seed, open it through a store,
// and look at the result both through the store's operations and by SQL on the file itself. A
// temporary folder per case keeps the files apart. The last test calls OpenProcessStore with a
// fixed time in place of the clock, so the expiry limit can be hit to the millisecond.
TEST(StoreVersion, Compare) {
  struct Case {
    const char* a;
    const char* b;
    // The code VersionCompare must give, which is not a sign: 1 says a is older, 2 says a is
    // newer. For "1.9.10" and "1.10.0" the majors tie and 9 < 10, so 1. A part of 2147483648 is
    // one above the 32-bit maximum and makes its text unreadable on either side, so -1.
    int result;
  } cases[] = {
      {"1.20.2", "1.20.2", 0},
      {"1.9.10", "1.10.0", 1},  // numeric, not text order
      {"2.0.0", "1.99.99", 2},
      {"1.20.1", "1.20.2", 1},
      {"1.20.3", "1.20.2", 2},
      {"-1.0.0", "0.0.0", 1},
      {" 1.+20.2rc1", "1.20.2", 0},  // leading blanks and sign, trailing text ignored
      {"01.020.002", "1.20.2", 0},
      {"1.20", "1.20.2", -1},
      {"1.x.2", "1.20.2", -1},
      {"1.20.2.0", "1.20.2", -1},
      {"1..2", "1.20.2", -1},
      {"1.20.", "1.20.2", -1},
      {"", "1.20.2", -1},
      {"1.20.2", "1.2147483648.0", -1},
      {"1.2147483647.0", "1.20.2", 2},
  };
  for (const Case& c : cases) {
    // The brackets make leading blanks and the empty text visible in a failure message.
    EXPECT_EQ(VersionCompare(c.a, c.b), c.result) << "[" << c.a << "] vs [" << c.b << "]";
  }
}

// The layout of releases before 1.12.0: no session cache yet.
const char* const kSchemaBefore1_12[] = {
    "CREATE TABLE db_version(id INTEGER PRIMARY KEY AUTOINCREMENT, version VARCHAR(64) NOT NULL)",
    "CREATE TABLE message_collect_key ( message_access_key TEXT NOT NULL, "
    "message_access_secret_key TEXT NOT NULL);",
    "CREATE TABLE core_recode (id INTEGER PRIMARY KEY AUTOINCREMENT, dump_file_path VARCHAR(256) "
    "NOT NULL, log_file_path VARCHAR(256) NOT NULL, start_recode_id INTEGER NOT NULL, create_time "
    "BIGINT NOT NULL, FOREIGN KEY (start_recode_id) REFERENCES start_recode(id) ON DELETE "
    "CASCADE);",
    "CREATE TABLE instance_info (id INTEGER PRIMARY KEY AUTOINCREMENT, instance_no VARCHAR(64) NOT "
    "NULL, session_id VARCHAR(256) NOT NULL, business_type int NOT NULL, protocol_type "
    "VARCHAR(64) NOT NULL, start_recode_id INTEGER NOT NULL, create_time BIGINT NOT NULL, FOREIGN "
    "KEY (start_recode_id) REFERENCES start_recode(id) ON DELETE CASCADE);",
    "CREATE TABLE start_recode ( id INTEGER PRIMARY KEY AUTOINCREMENT, sdk_version VARCHAR(64) NOT "
    "NULL, sdk_type VARCHAR(64) NOT NULL, start_time BIGINT NOT NULL);",
};
// Kept apart from the list above because Seed adds it just for files that stand for 1.12.0 or
// later.
const char* const kSessionCacheTable =
    "CREATE TABLE session_cache(id INTEGER PRIMARY KEY AUTOINCREMENT, session_key VARCHAR(256) NOT "
    "NULL UNIQUE, session_value VARCHAR(1024) NOT NULL, expire_time BIGINT NOT NULL);";

// Writes a file as a release of `version` left it (an empty version: no
// version row), with one row in every table it has.
void Seed(const std::string& path, const std::string& version, bool with_session_cache) {
  std::string sql;
  // The db_version text has no closing semicolon of its own, so one is appended to each; SQLite
  // skips the empty statement this leaves after the others.
  for (const char* table : kSchemaBefore1_12) sql += std::string(table) + ";";
  if (with_session_cache) sql += kSessionCacheTable;
  if (!version.empty()) sql += "INSERT INTO db_version(version) VALUES('" + version + "');";
  // The two start rows get ids 1 and 2, and the crash and instance rows point to 2. They come
  // after their parent, so the script also holds when foreign keys are enforced.
  sql +=
      "INSERT INTO message_collect_key VALUES('old-key', 'old-secret');"
      "INSERT INTO start_recode(sdk_version, sdk_type, start_time) VALUES('1.10.0', '1', 111);"
      "INSERT INTO start_recode(sdk_version, sdk_type, start_time) VALUES('1.10.0', '1', 222);"
      "INSERT INTO core_recode(dump_file_path, log_file_path, start_recode_id, create_time) "
      "VALUES('/d/DumpFile-1.dmp', '/l/a.log', 2, 333);"
      "INSERT INTO instance_info(instance_no, session_id, business_type, protocol_type, "
      "start_recode_id, create_time) VALUES('AC01', 's1', 2, 'tcp', 2, 444);";
  if (with_session_cache) {
    // This expire time lies in the year 2255, so a missing row after opening cannot be put down to
    // expiry.
    sql += "INSERT INTO session_cache(session_key, session_value, expire_time) VALUES('pad', 'v', "
           "9000000000000);";
  }
  Query(path, sql);
}

// What a seeded file must still hold after the store opened it.
void ExpectSeedKept(IStoreInterface& store, bool with_session_cache) {
  // The reads come first because the helper changes the file at its end: it adds start record 3
  // and deletes record 2 with its children. A caller must not expect the seeded rows afterwards.
  std::string key, secret;
  EXPECT_EQ(store.SelectMessageCollectKey(key, secret), 1);
  EXPECT_EQ(key, "old-key");
  EXPECT_EQ(secret, "old-secret");
  std::string version, type;
  int64_t time = 0;
  EXPECT_EQ(store.SelectStartRecode(2, version, type, time), 1);
  EXPECT_EQ(time, 222);
  std::vector<CoreRecodeData> cores;
  // ASSERT leaves the helper before cores[0] would be read from an empty list. It returns from
  // this function only; the calling test goes on.
  ASSERT_EQ(store.SelectAllCoreRecode(cores), 1);
  EXPECT_EQ(cores[0].dump_file_path, "/d/DumpFile-1.dmp");
  EXPECT_EQ(cores[0].create_time, 333);
  std::vector<InstanceInfoData> infos;
  ASSERT_EQ(store.SelectInstanceInfoWithStartRecodeId(2, infos), 1);
  EXPECT_EQ(infos[0].instance_no, "AC01");
  std::string value;
  // For a file seeded without the table, 0 rather than -1 shows that the table now exists and is
  // empty.
  EXPECT_EQ(store.SelectSessionCache("pad", 0, value), with_session_cache ? 1 : 0);
  // New ids continue after the old ones.
  int32_t id = 0;
  // The seed used ids 1 and 2. AUTOINCREMENT remembers the highest id, so 3 shows that the counter
  // survived the upgrade.
  EXPECT_EQ(store.InsertStartRecode(id, "1.20.2", 6, "1", 1, 555), 1);
  EXPECT_EQ(id, 3);
  // Cascades hold on upgraded files too.
  EXPECT_EQ(store.DeleteStartRecode(2), 0);
  // SelectAllCoreRecode appends, so the entry read above has to go before the list is used again.
  cores.clear();
  EXPECT_EQ(store.SelectAllCoreRecode(cores), 0);
}

// The versions lie on both sides of 1.12.0, where the session cache begins: 1.11.99 is seeded
// without it, 1.12.0 with it. 1.20.1 is a single patch behind the library.
TEST(StoreSchema, OlderFilesAreUpgradedWithTheirRowsKept) {
  struct Case {
    const char* version;
    bool with_session_cache;
  } cases[] = {
      {"1.0.0", false},  {"1.10.0", false}, {"1.11.99", false},
      {"1.12.0", true},  {"1.19.5", true},  {"1.20.1", true},
      {"", false},  // tables of an old release but no version row yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("version [") + c.version + "]");
    TempDir dir;
    std::string path = dir.File("kddata");
    Seed(path, c.version, c.with_session_cache);

    auto store = IStoreInterface::CreateStoreInterface();
    ASSERT_EQ(store->Init(path.c_str()), 0);
    // One row with id 1 means that an existing version row was changed in place, not joined by a
    // second one. With no row seeded, the first insert also gets id 1.
    EXPECT_EQ(Query(path, "SELECT id, version FROM db_version"), (Rows{{"1", "1.20.2"}}));
    EXPECT_EQ(Scalar(path, "SELECT count(*) FROM sqlite_master WHERE name='session_cache'"), "1");
    ExpectSeedKept(*store, c.with_session_cache);
    // The new table works on an upgraded file.
    EXPECT_EQ(store->InsertSessionCache("k", "v", 100), 0);
    std::string value;
    EXPECT_EQ(store->SelectSessionCache("k", 99, value), 1);
  }
}

TEST(StoreSchema, NewerFileIsRebuiltKeepingVersionRowAndKeyPair) {
  // Each version is ahead of 1.20.2 in a different part: patch, minor, major.
  for (const char* version : {"1.20.3", "1.21.0", "2.0.0"}) {
    SCOPED_TRACE(version);
    TempDir dir;
    std::string path = dir.File("kddata");
    Seed(path, version, true);

    auto store = IStoreInterface::CreateStoreInterface();
    ASSERT_EQ(store->Init(path.c_str()), 0);
    EXPECT_EQ(Query(path, "SELECT id, version FROM db_version"), (Rows{{"1", "1.20.2"}}));
    std::string key, secret;
    EXPECT_EQ(store->SelectMessageCollectKey(key, secret), 1);
    EXPECT_EQ(key, "old-key");
    // db_version and message_collect_key are left out, since their rows outlive the rebuild.
    for (const char* table : {"start_recode", "core_recode", "instance_info", "session_cache"}) {
      EXPECT_EQ(Scalar(path, std::string("SELECT count(*) FROM ") + table), "0") << table;
    }
    // The rebuilt tables start their ids afresh and keep their cascades.
    int32_t id = 0;
    // The seeded file had already used ids 1 and 2. Deleting rows would not turn an AUTOINCREMENT
    // counter back, so id 1 shows that the table itself was replaced.
    ASSERT_EQ(store->InsertStartRecode(id, "1.20.2", 6, "1", 1, 1), 1);
    EXPECT_EQ(id, 1);
    CoreRecodeData core;
    core.dump_file_path = "d";
    core.log_file_path = "l";
    core.start_recode_id = id;
    ASSERT_EQ(store->InsertCoreRecode(core), 1);
    EXPECT_EQ(store->DeleteAllStartRecode(), 0);
    EXPECT_EQ(Scalar(path, "SELECT count(*) FROM core_recode"), "0");
  }
}

// None of these texts splits into three numeric parts, so the file's age cannot be told. Opening
// has to fail instead of choosing between upgrade and rebuild.
TEST(StoreSchema, UnreadableVersionFailsOpenAndLeavesFileAlone) {
  for (const char* version : {"1.20", "1.x.2", "garbage"}) {
    SCOPED_TRACE(version);
    TempDir dir;
    std::string path = dir.File("kddata");
    Seed(path, version, true);

    auto store = IStoreInterface::CreateStoreInterface();
    EXPECT_EQ(store->Init(path.c_str()), -1);
    std::string value;
    // The row "pad" is in the file and has not expired, so -1 tells of a closed store; an open
    // store without the row would give 0.
    EXPECT_EQ(store->SelectSessionCache("pad", 0, value), -1);
    EXPECT_EQ(Scalar(path, "SELECT version FROM db_version"), version);
    EXPECT_EQ(Scalar(path, "SELECT count(*) FROM start_recode"), "2");
  }
}

TEST(StoreProcess, OpeningDropsExpiredSessions) {
  TempDir dir;
  std::string path = dir.File("kddata");
  {
    // The block drops the last pointer to the seeding store, so it is destroyed before the next
    // one opens the file.
    auto seed = IStoreInterface::CreateStoreInterface();
    ASSERT_EQ(seed->Init(path.c_str()), 0);
    ASSERT_EQ(seed->InsertSessionCache("past", "1", 2999), 0);
    ASSERT_EQ(seed->InsertSessionCache("now", "2", 3000), 0);
    ASSERT_EQ(seed->InsertSessionCache("future", "3", 3001), 0);
  }
  auto store = IStoreInterface::CreateStoreInterface();
  // With the time at 3000, the row expiring at 2999 goes, while 3000 stays because the delete
  // takes strictly earlier times.
  EXPECT_EQ(OpenProcessStore(*store, path, 3000), 0);
  EXPECT_EQ(Query(path, "SELECT session_key FROM session_cache ORDER BY expire_time"),
            (Rows{{"now"}, {"future"}}));

  auto broken = IStoreInterface::CreateStoreInterface();
  // The folder does not exist, so Init fails; its -1 is handed on and the expiry delete is
  // skipped.
  EXPECT_EQ(OpenProcessStore(*broken, dir.File("missing/kddata"), 3000), -1);
}

}  // namespace
}  // namespace store_interface
