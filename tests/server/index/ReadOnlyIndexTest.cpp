// An index folder that its reader may not write (neither the folder nor its
// files): it is opened, matched against and its catalogue read, read only;
// and such a reader, which cannot join LMDB's lock table, and a writer keep
// each other out instead of reading pages being rewritten. The reader runs as
// a child process, as another user when the tests run as root.
#include "server/index/IndexFolder.h"
#include "server/store/PostingBatch.h"

#include "tests/server/support/ScratchFolder.h"
#include "tests/server/support/SyntheticMusic.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace harklet::server {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t RATE = 8000;

// Runs `work` in a child that may not write the index: as user "nobody"
// when this process is root (who may write anything). Its exit code, or
// 100 + a signal.
int asReader(const std::function<int()>& work)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(90);
        int code = 91;
        try {
            code = work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "reader: %s\n", e.what());
            code = 92;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

void setWritable(const fs::path& folder, bool writable)
{
    const auto mode = writable ? fs::perms::owner_write : fs::perms::none;
    for (const auto& entry : fs::directory_iterator(folder))
        fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read | mode);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec | mode);
}

class ReadOnlyIndexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Another user must reach the index through the scratch folder.
        fs::permissions(folder.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        music = testing::syntheticMusic(4, 30, RATE);
        IndexFolder index(location, params, StoreAccess::READ_WRITE);
        TrackInfo info;
        info.path = folder / "music/four.wav";
        info.title = "Four";
        info.durationSeconds = 30;
        const uint32_t id = index.catalogue().addPending(info);
        PostingBatch batch;
        batch.add(id, fingerprint(music, FingerprintMode::INDEX, params));
        index.store().appendBatch(batch.groups());
        index.catalogue().transaction([&] { index.catalogue().markComplete({id}); });
        setWritable(location.store, false);
    }
    void TearDown() override { setWritable(location.store, true); }

    // The reader's whole use: a query's match and the track it names.
    int readAndMatch() const
    {
        IndexFolder index(location, params, StoreAccess::READ_ONLY);
        const std::vector<float> clip(music.begin() + 8 * RATE, music.begin() + 19 * RATE);
        const auto match = index.matcher().match(clip);
        if (!match)
            return 1;
        const auto track = index.catalogue().track(match->best.track);
        return track && track->info.title == "Four" ? 0 : 2;
    }

    test::ScratchFolder folder;
    FingerprintParams params;
    IndexLocation location = IndexLocation::resolve(folder / "index");
    std::vector<float> music;
};

TEST_F(ReadOnlyIndexTest, IsMatchedAndItsTracksNamed)
{
    EXPECT_EQ(asReader([&] { return readAndMatch(); }), 0) << "1: no match, 2: no track, 9x: cannot open";
    EXPECT_FALSE(fs::exists(location.store + "/catalogue.sqlite-shm")) << "the reader wrote beside the catalogue";
}

TEST_F(ReadOnlyIndexTest, ReaderWithoutLocksAndWriterKeepEachOtherOut)
{
    // A writer open first: the reader refuses.
    {
        setWritable(location.store, true);
        IndexFolder writer(location, params, StoreAccess::READ_WRITE);
        setWritable(location.store, false);
        EXPECT_EQ(asReader([&] {
                      try {
                          IndexFolder index(location, params, StoreAccess::READ_ONLY);
                          return 1;
                      } catch (const StoreError& e) {
                          return std::string(e.what()).find("is being written") != std::string::npos ? 0 : 2;
                      }
                  }),
                  0)
            << "1: read beside a writer; 2: another error";
    }
    // A reader open first: the writer refuses until it has gone.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    std::fflush(nullptr);
    const pid_t reader = ::fork();
    if (reader == 0) {
        const int code = asReader([&] {
            IndexFolder index(location, params, StoreAccess::READ_ONLY);
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1 || ::read(done[0], &byte, 1) != 1)
                return 3;
            return 0;
        });
        ::_exit(code);
    }
    // Only the reader holds these ends, so its end is seen as the pipe's.
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the reader did not open the index";
    setWritable(location.store, true);
    try {
        IndexFolder writer(location, params, StoreAccess::READ_WRITE);
        ADD_FAILURE() << "a writer opened beside a reader without locks";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("is being read by a process that may not write"), std::string::npos)
            << e.what();
    }
    ASSERT_EQ(::write(done[1], &byte, 1), 1);
    ::close(ready[0]);
    ::close(done[1]);
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NO_THROW(IndexFolder(location, params, StoreAccess::READ_WRITE));
}

} // namespace
} // namespace harklet::server
