// Store operations on a real database file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/store_interface/store_interface.h"
#include "sdk/store_interface/tests/test_util.h"

namespace store_interface {
namespace {

using store_test::Query;
using store_test::Rows;
using store_test::Scalar;
using store_test::TempDir;

// Runs the store's operations on a real SQLite file and checks their return codes and outputs,
// often reading the tables by SQL as well, so that a wrong write cannot hide behind an equally
// wrong read. The fixture gives each test a new folder, a new file and an open store, which is why
// ids can be expected to start at 1. Tests outside the fixture prepare the file or the store
// themselves, because they are about earlier contents, file modes, several processes, or stores
// that are closed or failed to open.
class StoreOps : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes the test framework skip the test body, so the tests can use
  // store_ without checking it.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.File("kddata");
    store_ = IStoreInterface::CreateStoreInterface();
    ASSERT_EQ(store_->Init(path_.c_str()), 0);
  }

  // Returns the new record's id, or 0 when the insert failed. The check is an EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  int32_t AddStart(const char* version = "1.20.2", int64_t time = 1700000000000) {
    int32_t id = 0;
    EXPECT_EQ(store_->InsertStartRecode(id, version, strlen(version), "1", 1, time), 1);
    return id;
  }
  // The id stays 0 until InsertCoreRecode sets it. `start` must name an existing start record, or
  // the insert is refused.
  CoreRecodeData Core(int32_t start, const std::string& dump) {
    CoreRecodeData core;
    core.dump_file_path = dump;
    core.log_file_path = "/logs/KD_DATA_1_2025-01-31_0.log";
    core.start_recode_id = start;
    core.create_time = 1700000000123;
    return core;
  }
  // The session id is derived from the number, "AC0001" giving "session-AC0001", so rows can be
  // told apart by either text.
  InstanceInfoData Instance(int32_t start, const std::string& no) {
    InstanceInfoData info;
    info.instance_no = no;
    info.session_id = "session-" + no;
    info.business_type = 3;
    info.protocol_type = "ws";
    info.start_recode_id = start;
    info.create_time = 1700000000456;
    return info;
  }

  // Members are destroyed in reverse order, so store_ releases the store before the folder object
  // goes.
  TempDir dir_;
  std::string path_;
  std::shared_ptr<IStoreInterface> store_;
};

TEST_F(StoreOps, NewFileGetsCurrentSchemaAndOwnerOnlyMode) {
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The name filter leaves out SQLite's own tables, such as sqlite_sequence, which exists because
  // of the AUTOINCREMENT ids. Sorting makes the list comparable in a fixed order.
  Rows tables = Query(path_,
                      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                      "'sqlite_%' ORDER BY name");
  Rows expected = {{"core_recode"},      {"db_version"}, {"instance_info"},
                   {"message_collect_key"}, {"session_cache"}, {"start_recode"}};
  EXPECT_EQ(tables, expected);
  EXPECT_EQ(Query(path_, "SELECT id, version FROM db_version"), (Rows{{"1", "1.20.2"}}));
  EXPECT_EQ(Scalar(path_, "SELECT count(*) FROM session_cache"), "0");
}

// Commits go to a write-ahead log (no disk flush per commit, which held up
// every connecting session on a busy disk). The log and its index hold the
// same rows as the file (the statistics key pair among them), so they are
// the owner's only too; what one store commits, another connection reads at
// once.
TEST_F(StoreOps, CommitsGoToAWriteAheadLogAsPrivateAsTheFile) {
  // WAL mode is recorded in the database file, so a separate connection sees it too.
  EXPECT_EQ(Scalar(path_, "PRAGMA journal_mode"), "wal");
  // The store stays open during the checks below: SQLite normally removes the log and its index
  // when the last connection closes.
  ASSERT_EQ(store_->InsertMessageCollectKey("ak", 2, "sk", 2), 0);
  for (const char* side : {"-wal", "-shm"}) {
    struct stat st{};
    ASSERT_EQ(stat((path_ + side).c_str(), &st), 0) << side;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << side;
  }
  EXPECT_EQ(Query(path_, "SELECT message_access_key, message_access_secret_key FROM message_collect_key"),
            (Rows{{"ak", "sk"}}));
}

// A file another store version left with a rollback journal, rows in it,
// changes its mode on the next open and keeps the rows.
TEST(StoreFile, FileWithARollbackJournalMovesToTheLogKeepingItsRows) {
  TempDir dir;
  const std::string path = dir.File("kddata");
  {
    auto store = IStoreInterface::CreateStoreInterface();
    ASSERT_EQ(store->Init(path.c_str()), 0);
    ASSERT_EQ(store->InsertSessionCache("k", "v", 5000), 0);
    store->Close();
  }
  Query(path, "PRAGMA journal_mode = DELETE");
  // Without this check a mode change that did not happen would let the test pass on a file that
  // was in WAL mode all along.
  ASSERT_EQ(Scalar(path, "PRAGMA journal_mode"), "delete");
  auto store = IStoreInterface::CreateStoreInterface();
  ASSERT_EQ(store->Init(path.c_str()), 0);
  EXPECT_EQ(Scalar(path, "PRAGMA journal_mode"), "wal");
  std::string value;
  EXPECT_EQ(store->SelectSessionCache("k", 0, value), 1);
  EXPECT_EQ(value, "v");
}

TEST_F(StoreOps, ExistingFileKeepsItsRowsAndVersionRow) {
  AddStart();
  ASSERT_EQ(store_->InsertSessionCache("k", "v", 5000), 0);
  store_->Close();
  auto again = IStoreInterface::CreateStoreInterface();
  ASSERT_EQ(again->Init(path_.c_str()), 0);
  // Still one row with id 1: opening a file of the current version must not add a second version
  // row.
  EXPECT_EQ(Query(path_, "SELECT id, version FROM db_version"), (Rows{{"1", "1.20.2"}}));
  std::string value;
  EXPECT_EQ(again->SelectSessionCache("k", 0, value), 1);
  EXPECT_EQ(value, "v");
  std::string version, type;
  int64_t time = 0;
  EXPECT_EQ(again->SelectStartRecode(1, version, type, time), 1);
}

// A refused Init must not disturb the connection already open, whether the path is good or null.
// The insert afterwards shows that the statements still work.
TEST_F(StoreOps, SecondInitFailsAndLeavesStoreOpen) {
  EXPECT_EQ(store_->Init(path_.c_str()), -1);
  EXPECT_EQ(store_->Init(nullptr), -1);
  EXPECT_EQ(store_->InsertSessionCache("k", "v", 1), 0);
}

TEST_F(StoreOps, KeyPairFirstRowWins) {
  // The marker texts show that a read without a row leaves the outputs as they were.
  std::string key = "unchanged", secret = "unchanged";
  EXPECT_EQ(store_->SelectMessageCollectKey(key, secret), 0);
  EXPECT_EQ(key, "unchanged");

  // Lengths decide how many bytes are stored.
  EXPECT_EQ(store_->InsertMessageCollectKey("AKIDxyz", 4, "secret-one!", 10), 0);
  // The table has no unique key, so this adds a second row instead of replacing the first.
  EXPECT_EQ(store_->InsertMessageCollectKey("second", 6, "secret-two", 10), 0);
  EXPECT_EQ(store_->SelectMessageCollectKey(key, secret), 1);
  // Four of the seven bytes of "AKIDxyz" and ten of the eleven of "secret-one!" were stored.
  EXPECT_EQ(key, "AKID");
  EXPECT_EQ(secret, "secret-one");
  EXPECT_EQ(Scalar(path_, "SELECT count(*) FROM message_collect_key"), "2");
}

TEST_F(StoreOps, KeyPairNullTextIsRefusedWithoutTouchingTable) {
  // A length of 0 does not turn a null pointer into an empty text; one null of the two is enough
  // to refuse the pair.
  EXPECT_EQ(store_->InsertMessageCollectKey("key", 3, nullptr, 0), -1);
  EXPECT_EQ(store_->InsertMessageCollectKey(nullptr, 0, "secret", 6), -1);
  EXPECT_EQ(Scalar(path_, "SELECT count(*) FROM message_collect_key"), "0");
}

TEST_F(StoreOps, StartRecordInsertSelectDelete) {
  // The odd start value shows that the insert really writes the id.
  int32_t id = -5;
  EXPECT_EQ(store_->InsertStartRecode(id, "1.20.2xx", 6, "2", 1, 1700000000999), 1);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(AddStart("1.0.0", 42), 2);

  std::string version, type;
  int64_t time = 0;
  EXPECT_EQ(store_->SelectStartRecode(1, version, type, time), 1);
  EXPECT_EQ(version, "1.20.2");
  EXPECT_EQ(type, "2");
  EXPECT_EQ(time, 1700000000999);
  // An unknown id is no failure: 0 means no row, and -1 is kept for errors.
  EXPECT_EQ(store_->SelectStartRecode(99, version, type, time), 0);
  EXPECT_EQ(store_->InsertStartRecode(id, nullptr, 0, "1", 1, 0), -1);

  EXPECT_EQ(store_->DeleteStartRecode(1), 0);
  EXPECT_EQ(store_->SelectStartRecode(1, version, type, time), 0);
  EXPECT_EQ(store_->DeleteStartRecode(1), 0);  // no row is still success
  EXPECT_EQ(store_->DeleteAllStartRecode(), 0);
  EXPECT_EQ(store_->SelectStartRecode(2, version, type, time), 0);
  // Ids are never reused after deletion.
  EXPECT_EQ(AddStart(), 3);
}

TEST_F(StoreOps, DeletingStartRecordCascadesToCrashAndInstanceRecords) {
  int32_t first = AddStart();
  int32_t second = AddStart();
  // Both starts get a crash and an instance record, so a delete that reached too far would show up
  // as well as one that missed the children.
  for (int32_t start : {first, second}) {
    CoreRecodeData core = Core(start, "/dumps/DumpFile-" + std::to_string(start) + ".dmp");
    ASSERT_EQ(store_->InsertCoreRecode(core), 1);
    InstanceInfoData info = Instance(start, "pad" + std::to_string(start));
    ASSERT_EQ(store_->InsertInstanceInfo(info), 1);
  }

  EXPECT_EQ(store_->DeleteStartRecode(first), 0);
  std::vector<CoreRecodeData> cores;
  EXPECT_EQ(store_->SelectAllCoreRecode(cores), 1);
  ASSERT_EQ(cores.size(), 1u);
  EXPECT_EQ(cores[0].start_recode_id, second);
  std::vector<InstanceInfoData> infos;
  // Nothing is appended here, so the same list can take the second start's row next.
  EXPECT_EQ(store_->SelectInstanceInfoWithStartRecodeId(first, infos), 0);
  EXPECT_EQ(store_->SelectInstanceInfoWithStartRecodeId(second, infos), 1);

  EXPECT_EQ(store_->DeleteAllStartRecode(), 0);
  // Counted in the tables themselves, because the store reads instance records by start only and
  // could not show leftovers of a deleted one.
  EXPECT_EQ(Scalar(path_, "SELECT count(*) FROM core_recode"), "0");
  EXPECT_EQ(Scalar(path_, "SELECT count(*) FROM instance_info"), "0");
}

TEST_F(StoreOps, CrashRecords) {
  std::vector<CoreRecodeData> list(1);
  // A marker that is in no table, to show that reads append behind what the caller already holds.
  list[0].id = 77;
  // Empty table: nothing appended, existing entries kept.
  EXPECT_EQ(store_->SelectAllCoreRecode(list), 0);
  ASSERT_EQ(list.size(), 1u);

  int32_t start = AddStart();
  CoreRecodeData a = Core(start, "/dumps/DumpFile-a.dmp");
  CoreRecodeData b = Core(start, "/dumps/DumpFile-b.dmp");
  EXPECT_EQ(store_->InsertCoreRecode(a), 1);
  EXPECT_EQ(store_->InsertCoreRecode(b), 1);
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(b.id, 2);

  // The result counts the rows appended, 2, not the list's size, which is 3 with the marker.
  EXPECT_EQ(store_->SelectAllCoreRecode(list), 2);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, 77);
  EXPECT_EQ(list[1].id, 1);
  EXPECT_EQ(list[1].dump_file_path, "/dumps/DumpFile-a.dmp");
  EXPECT_EQ(list[1].log_file_path, "/logs/KD_DATA_1_2025-01-31_0.log");
  EXPECT_EQ(list[1].start_recode_id, start);
  EXPECT_EQ(list[1].create_time, 1700000000123);
  EXPECT_EQ(list[2].dump_file_path, "/dumps/DumpFile-b.dmp");

  EXPECT_EQ(store_->DeleteCoreRecode(a.id), 0);
  list.clear();
  EXPECT_EQ(store_->SelectAllCoreRecode(list), 1);
  // The count above is checked by EXPECT, which goes on after a failure; at() then throws instead
  // of reading past the end.
  EXPECT_EQ(list.at(0).id, 2);
}

TEST_F(StoreOps, RecordForMissingStartIsRefusedAndStatementStaysUsable) {
  // Ids start at 1, so no start record can have id 0 and the foreign key refuses the row.
  CoreRecodeData orphan = Core(0, "/dumps/DumpFile-x.dmp");
  EXPECT_EQ(store_->InsertCoreRecode(orphan), -1);
  EXPECT_EQ(orphan.id, 0);
  InstanceInfoData lost = Instance(12, "pad");
  EXPECT_EQ(store_->InsertInstanceInfo(lost), -1);

  int32_t start = AddStart();
  CoreRecodeData good = Core(start, "/dumps/DumpFile-y.dmp");
  // This goes through the same prepared statement as the refused insert, so it would fail if the
  // error had left the statement half run.
  EXPECT_EQ(store_->InsertCoreRecode(good), 1);
  // The refused insert did not use up an id.
  EXPECT_EQ(good.id, 1);
  InstanceInfoData info = Instance(start, "pad");
  EXPECT_EQ(store_->InsertInstanceInfo(info), 1);
}

TEST_F(StoreOps, InstanceRecords) {
  int32_t start = AddStart();
  int32_t other = AddStart();
  InstanceInfoData a = Instance(start, "AC0001");
  // Copied before the insert fills in a.id, so both records go in with the same content.
  InstanceInfoData same = a;
  InstanceInfoData c = Instance(other, "AC0003");
  EXPECT_EQ(store_->InsertInstanceInfo(a), 1);
  // The same content again is a second row: there is no natural key.
  EXPECT_EQ(store_->InsertInstanceInfo(same), 1);
  EXPECT_EQ(store_->InsertInstanceInfo(c), 1);
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(same.id, 2);
  EXPECT_EQ(c.id, 3);

  // Eleven bytes of the text are "new-session"; the rest must not reach the table. The refused
  // null update below must leave that value in place.
  EXPECT_EQ(store_->UpdataInstanceSessionId(a.id, "new-session-extra", 11), 0);
  EXPECT_EQ(store_->UpdataInstanceSessionId(a.id, nullptr, 0), -1);
  EXPECT_EQ(store_->DeleteInstanceInfo(same.id), 0);

  std::vector<InstanceInfoData> list;
  EXPECT_EQ(store_->SelectInstanceInfoWithStartRecodeId(start, list), 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, 1);
  EXPECT_EQ(list[0].instance_no, "AC0001");
  EXPECT_EQ(list[0].session_id, "new-session");
  EXPECT_EQ(list[0].business_type, 3);
  EXPECT_EQ(list[0].protocol_type, "ws");
  EXPECT_EQ(list[0].start_recode_id, start);
  EXPECT_EQ(list[0].create_time, 1700000000456);
  // The result is 1 for this call alone, while the uncleared list grows to 2.
  EXPECT_EQ(store_->SelectInstanceInfoWithStartRecodeId(other, list), 1);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(store_->SelectInstanceInfoWithStartRecodeId(999, list), 0);
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(StoreOps, SessionCacheInsertReplacesRowOfSameKey) {
  EXPECT_EQ(store_->InsertSessionCache("pad-1", "first", 1000), 0);
  EXPECT_EQ(store_->InsertSessionCache("pad-1", "second", 2000), 0);
  // The second insert replaced both the value and the expire time. Query hands back its columns as
  // text, so the time is compared as "2000".
  EXPECT_EQ(Query(path_, "SELECT session_key, session_value, expire_time FROM session_cache"),
            (Rows{{"pad-1", "second", "2000"}}));
}

TEST_F(StoreOps, SessionCacheSelectBoundIsStrictlyLater) {
  ASSERT_EQ(store_->InsertSessionCache("pad-1", "cached", 1000), 0);
  struct Case {
    const char* key;
    // Passed as the time to SelectSessionCache. For a row expiring at 1000, a bound of 999 finds
    // it, while 1000 does not. "PAD-1" misses even with bound 0 because keys are compared
    // case-sensitively.
    int64_t bound;
    int result;
  } cases[] = {
      {"pad-1", 999, 1}, {"pad-1", 1000, 0}, {"pad-1", 1001, 0},
      {"pad-2", 0, 0},   {"PAD-1", 0, 0},
  };
  for (const Case& c : cases) {
    // Set anew in each round, so a miss that wrote to the output would be noticed.
    std::string value = "untouched";
    EXPECT_EQ(store_->SelectSessionCache(c.key, c.bound, value), c.result)
        << c.key << " " << c.bound;
    EXPECT_EQ(value, c.result ? "cached" : "untouched") << c.key << " " << c.bound;
  }
}

TEST_F(StoreOps, SessionCacheHitNeedsTenMoreMinutes) {
  // The data layer asks with now + 600000 ms.
  const int64_t now = 1700000000000;
  // This row expires exactly at the bound asked for below, which is not later than it, so it is a
  // miss; one millisecond more makes "long" a hit.
  ASSERT_EQ(store_->InsertSessionCache("short", "a", now + 600000), 0);
  ASSERT_EQ(store_->InsertSessionCache("long", "b", now + 600001), 0);
  std::string value;
  EXPECT_EQ(store_->SelectSessionCache("short", now + 600000, value), 0);
  EXPECT_EQ(store_->SelectSessionCache("long", now + 600000, value), 1);
  EXPECT_EQ(value, "b");
}

TEST_F(StoreOps, SessionCacheExpiryDeleteIsStrictlyEarlier) {
  ASSERT_EQ(store_->InsertSessionCache("a", "1", 999), 0);
  ASSERT_EQ(store_->InsertSessionCache("b", "2", 1000), 0);
  ASSERT_EQ(store_->InsertSessionCache("c", "3", 1001), 0);
  // The row expiring at 1000 stays. Since reads need a strictly later time, such a row is neither
  // found nor deleted when both are called with 1000.
  EXPECT_EQ(store_->DeleteSessionCache(1000), 0);
  EXPECT_EQ(Query(path_, "SELECT session_key FROM session_cache ORDER BY session_key"),
            (Rows{{"b"}, {"c"}}));
}

TEST_F(StoreOps, SessionCacheDeleteByKeyAndAll) {
  ASSERT_EQ(store_->InsertSessionCache("a", "1", 5000), 0);
  ASSERT_EQ(store_->InsertSessionCache("b", "2", 5000), 0);
  EXPECT_EQ(store_->DeleteSessionCacheWithKey("a"), 0);
  // Deleting a key that is not there succeeds, so callers need not look it up first.
  EXPECT_EQ(store_->DeleteSessionCacheWithKey("missing"), 0);
  EXPECT_EQ(Query(path_, "SELECT session_key FROM session_cache"), (Rows{{"b"}}));
  EXPECT_EQ(store_->DeleteAllSessionCache(), 0);
  EXPECT_EQ(Scalar(path_, "SELECT count(*) FROM session_cache"), "0");
}

TEST_F(StoreOps, SessionCacheNullTextsAreRefused) {
  std::string value;
  EXPECT_EQ(store_->InsertSessionCache(nullptr, "v", 1), -1);
  EXPECT_EQ(store_->InsertSessionCache("k", nullptr, 1), -1);
  // A null key gives -1, which sets it apart from the 0 of a key that is not stored.
  EXPECT_EQ(store_->SelectSessionCache(nullptr, 0, value), -1);
  EXPECT_EQ(store_->DeleteSessionCacheWithKey(nullptr), -1);
  EXPECT_EQ(Scalar(path_, "SELECT count(*) FROM session_cache"), "0");
}

TEST_F(StoreOps, TextsAreStoredAsDataNeverAsSql) {
  // Pasted into the statement text, this key would close the quoted string and empty the table;
  // bound as a parameter it is plain data.
  const char* key = "k'); DELETE FROM session_cache; --";
  const char* value = "v' OR '1'='1";
  ASSERT_EQ(store_->InsertSessionCache("other", "x", 5000), 0);
  ASSERT_EQ(store_->InsertSessionCache(key, value, 5000), 0);
  std::string read;
  EXPECT_EQ(store_->SelectSessionCache(key, 0, read), 1);
  EXPECT_EQ(read, value);
  // "k" is what the key would have been cut down to at its quote; no such row may exist.
  EXPECT_EQ(store_->SelectSessionCache("k", 0, read), 0);
  EXPECT_EQ(Scalar(path_, "SELECT count(*) FROM session_cache"), "2");
  // UTF-8 round-trips unchanged.
  ASSERT_EQ(store_->InsertSessionCache("会话", "值ü", 5000), 0);
  EXPECT_EQ(store_->SelectSessionCache("会话", 0, read), 1);
  EXPECT_EQ(read, "值ü");
}

TEST_F(StoreOps, OperationsFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  // One counter per thread: each thread writes to its own element, so the counting needs no lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Thread number and round make the key unique, for example "2-7", so no thread can replace
        // another's row.
        std::string key = std::to_string(t) + "-" + std::to_string(i);
        std::string value;
        int32_t id = 0;
        if (store_->InsertSessionCache(key.c_str(), key.c_str(), 5000) != 0) ++failures[t];
        if (store_->SelectSessionCache(key.c_str(), 0, value) != 1 || value != key) ++failures[t];
        if (store_->InsertStartRecode(id, "v", 1, "t", 1, i) != 1 || id <= 0) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // 4 threads with 50 rounds make 200 rows in each table; a lower count would mean a lost write.
  EXPECT_EQ(Scalar(path_, "SELECT count(*) FROM session_cache"), std::to_string(kThreads * kRounds));
  EXPECT_EQ(Scalar(path_, "SELECT count(*) FROM start_recode"), std::to_string(kThreads * kRounds));
}

TEST(StoreFile, ExistingFileReadableByOthersIsTightenedToOwnerOnly) {
  TempDir dir;
  std::string path = dir.File("kddata");
  // Open to group and others for reading, to both for writing as well, and to others alone.
  for (mode_t wide : {0644, 0666, 0604}) {
    SCOPED_TRACE(wide);
    // Truncates the file left by the previous round. SQLite takes an empty file as a new database,
    // so the open below succeeds.
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The mode is set explicitly because the one fopen gives depends on the process's umask.
    ASSERT_EQ(chmod(path.c_str(), wide), 0);
    auto store = IStoreInterface::CreateStoreInterface();
    ASSERT_EQ(store->Init(path.c_str()), 0);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Closes the database before the next round truncates the same file.
    store->Close();
  }
}

// Processes of one user share "kddata": while one writes, the others wait
// for the file instead of failing. Three processes open the file at the same
// moment and each writes and reads back its own rows; nothing is lost.
TEST(StoreFile, ThreeProcessesOnOneFileLoseNothing) {
  // In memory where the machine offers it: the test is about the processes'
  // locking, and disk flushes on a machine busy with other builds can take
  // longer than the store's busy time-out.
  TempDir dir(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "");
  const std::string path = dir.File("kddata");
  constexpr int kProcesses = 3;
  constexpr int kRounds = 40;
  // The pipe is a starting gate: the children block reading it until no write end is left open.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The parent opens no store of its own in this test before forking, since an SQLite connection
    // must not be carried into a child process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(120);  // a stuck child ends the test instead of hanging it
      // The child must give up its inherited write end, or its own copy would keep the read below
      // from ever ending.
      close(go[1]);
      char byte;
      // No byte is ever sent. A result of 0 is the end of the pipe, which is the signal to start.
      if (read(go[0], &byte, 1) != 0) _exit(100);  // released when the parent closes its end
      auto store = IStoreInterface::CreateStoreInterface();
      if (store->Init(path.c_str()) != 0) _exit(101);
      // Failures are counted and sent back in the exit code, because a failed check inside the
      // child would not reach the parent's test result.
      int failures = 0;
      for (int i = 0; i < kRounds; ++i) {
        std::string key = std::to_string(p) + "-" + std::to_string(i);
        std::string value;
        int32_t id = 0;
        if (store->InsertSessionCache(key.c_str(), key.c_str(), 5000) != 0) ++failures;
        if (store->SelectSessionCache(key.c_str(), 0, value) != 1 || value != key) ++failures;
        if (store->InsertStartRecode(id, "v", 1, "t", 1, i) != 1 || id <= 0) ++failures;
      }
      store->Close();
      // Ends the child without running destructors or exit handlers on its copy of the parent's
      // test. An exit status holds 8 bits, and 100 and 101 have their own meaning, so the count is
      // capped: if all 120 operations failed, the status would be 99.
      _exit(failures > 99 ? 99 : failures);
    }
    children.push_back(pid);
  }
  close(go[0]);
  // Closing the parent's write end, the last one once the children have closed theirs, releases
  // them together.
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child stopped by its alarm ends by a signal and is reported here, before its exit code
    // would be read.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed operations (100: no start, 101: no open)";
  }
  // 3 processes with 40 rounds make 120 rows in each table.
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM session_cache"), std::to_string(kProcesses * kRounds));
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM start_recode"), std::to_string(kProcesses * kRounds));
}

// Every operation of a store that is not open refuses with -1.
void ExpectAllRefused(IStoreInterface& store) {
  // The texts passed below are non-null, so those calls cannot owe their -1 to a null argument.
  std::string a, b;
  int32_t id = 0;
  int64_t time = 0;
  CoreRecodeData core;
  InstanceInfoData info;
  std::vector<CoreRecodeData> cores;
  std::vector<InstanceInfoData> infos;
  EXPECT_EQ(store.SelectMessageCollectKey(a, b), -1);
  EXPECT_EQ(store.InsertMessageCollectKey("k", 1, "s", 1), -1);
  EXPECT_EQ(store.InsertStartRecode(id, "v", 1, "t", 1, 1), -1);
  EXPECT_EQ(store.SelectStartRecode(1, a, b, time), -1);
  EXPECT_EQ(store.DeleteStartRecode(1), -1);
  EXPECT_EQ(store.DeleteAllStartRecode(), -1);
  EXPECT_EQ(store.InsertCoreRecode(core), -1);
  // Reads must give -1 as well: 0 would look like an open store with an empty table.
  EXPECT_EQ(store.SelectAllCoreRecode(cores), -1);
  EXPECT_EQ(store.DeleteCoreRecode(1), -1);
  EXPECT_EQ(store.InsertInstanceInfo(info), -1);
  EXPECT_EQ(store.SelectInstanceInfoWithStartRecodeId(1, infos), -1);
  EXPECT_EQ(store.UpdataInstanceSessionId(1, "s", 1), -1);
  EXPECT_EQ(store.DeleteInstanceInfo(1), -1);
  EXPECT_EQ(store.DeleteSessionCache(1), -1);
  EXPECT_EQ(store.DeleteSessionCacheWithKey("k"), -1);
  EXPECT_EQ(store.InsertSessionCache("k", "v", 1), -1);
  EXPECT_EQ(store.SelectSessionCache("k", 1, a), -1);
  EXPECT_EQ(store.DeleteAllSessionCache(), -1);
}

TEST(StoreClosed, NeverOpenedRefusesEverything) {
  auto store = IStoreInterface::CreateStoreInterface();
  ExpectAllRefused(*store);
}

TEST(StoreClosed, ClosedStoreRefusesEverythingAndReopens) {
  TempDir dir;
  std::string path = dir.File("kddata");
  auto store = IStoreInterface::CreateStoreInterface();
  ASSERT_EQ(store->Init(path.c_str()), 0);
  store->Close();
  store->Close();  // a second close does nothing
  ExpectAllRefused(*store);
  // Close is not final: the same object can be opened again, and the delete below shows that its
  // statements work once more.
  EXPECT_EQ(store->Init(path.c_str()), 0);
  EXPECT_EQ(store->DeleteAllSessionCache(), 0);
}

TEST(StoreClosed, FailedOpenRefusesEverything) {
  TempDir dir;
  std::string not_db = dir.File("kddata");
  FILE* f = fopen(not_db.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // SQLite checks the header at the start of a file that is not empty, so this text is refused,
  // whereas an empty file would be accepted as a new database.
  fputs("this is a plain text file and no database at all, long enough to be read\n", f);
  fclose(f);

  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"not a database", not_db},
      {"missing folder", dir.File("no/such/folder/kddata")},
      {"a folder", dir.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store per case, so that no result depends on an earlier failed open.
    auto store = IStoreInterface::CreateStoreInterface();
    EXPECT_EQ(store->Init(c.path.c_str()), -1);
    // After a failed Init the store must behave like one that was never opened, with no operation
    // left half usable.
    ExpectAllRefused(*store);
  }
}

}  // namespace
}  // namespace store_interface
