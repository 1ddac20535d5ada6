// A damaged index file: cut short, or with bytes of its pages changed. Every
// use of it, by a process that opens it afterwards or one that had it open
// already, either works or ends in a StoreError; none may crash. Each case
// runs in a child process, so that a crash is reported as that case's.
#include "server/store/PostingBatch.h"
#include "server/store/PostingStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

namespace harklet::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t PAGE = 4096;

// Every command's use of the store: lookups of the hashes it holds, a walk,
// the counts, and (when writable) a batch added and a track removed.
void useEverything(PostingStore& store, StoreAccess access)
{
    std::vector<uint32_t> hashes;
    for (uint32_t h = 0; h < (1u << 16); h += 7)
        hashes.push_back(h);
    uint64_t seen = 0;
    // Both ways of reading the pages: through the map and copied.
    for (StoreReads reads : {StoreReads::MAPPED, StoreReads::COPIED}) {
        store.setReads(reads);
        store.lookup(hashes, [&](uint32_t, std::span<const Posting> p) { seen += p.size(); });
    }
    store.setReads(StoreReads::MAPPED);
    store.forEach([&](uint32_t, std::span<const Posting> p) { seen += p.size(); });
    store.counts();
    store.getMeta("identity");
    if (access == StoreAccess::READ_WRITE) {
        PostingBatch batch;
        batch.add(9, std::vector<Landmark>{{12345, 10}, {54321, 20}});
        store.appendBatch(batch.groups());
        const uint32_t gone[] = {2};
        store.removeTracks(gone);
    }
}

// What a child reports: 0 all worked, 1 a StoreError with a message, 2 any
// other exception; a crash shows as a signal.
int inChild(const std::function<void()>& work)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 0;
        try {
            work();
        } catch (const StoreError& e) {
            code = std::string(e.what()).empty() ? 2 : 1;
        } catch (...) {
            code = 2;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return 100 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

class LmdbDamageTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("lmdb-damage-test-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // Short and long lists over a few hundred buckets: branch and leaf
        // pages, duplicates kept inside a node and in trees of their own.
        auto store = openStore(dir_.string(), FingerprintParams{}, StoreAccess::READ_WRITE);
        std::mt19937 rng(5);
        PostingBatch batch;
        for (uint32_t track = 1; track <= 3; ++track) {
            std::vector<Landmark> landmarks;
            for (int i = 0; i < 800; ++i)
                landmarks.push_back({static_cast<uint32_t>(rng() % (1u << 16)), static_cast<uint32_t>(rng() % 40000)});
            for (uint32_t f = 0; f < 700; ++f)
                landmarks.push_back({0x1234, f * 5 + track});
            batch.add(track, landmarks);
        }
        store->appendBatch(batch.groups());
        store.reset();
        std::ifstream in(data(), std::ios::binary);
        pristine_.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(pristine_.size() % PAGE, 0u);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path data() const { return dir_ / "data.mdb"; }

    void writeData(const std::string& bytes) const
    {
        std::ofstream(data(), std::ios::binary | std::ios::trunc) << bytes;
    }

    // Opens the store afresh in a child, read-only and then for writing.
    int openAndUse() const
    {
        return inChild([&] {
            for (StoreAccess access : {StoreAccess::READ_ONLY, StoreAccess::READ_WRITE}) {
                auto store = openStore(dir_.string(), FingerprintParams{}, access);
                useEverything(*store, access);
            }
        });
    }

    fs::path dir_;
    std::string pristine_;
};

TEST_F(LmdbDamageTest, CutShortFileIsAClearError)
{
    ASSERT_EQ(openAndUse(), 0) << "the intact index";
    for (std::size_t size : {pristine_.size() - 1, pristine_.size() - PAGE, pristine_.size() / 2, 3 * PAGE, 2 * PAGE}) {
        SCOPED_TRACE("cut to " + std::to_string(size) + " of " + std::to_string(pristine_.size()) + " bytes");
        writeData(pristine_.substr(0, size));
        EXPECT_EQ(openAndUse(), 1);
    }
}

TEST_F(LmdbDamageTest, FileCutShortUnderAnOpenStoreIsAClearError)
{
    // As a running server has it: opened whole, then cut.
    const int result = inChild([&] {
        auto store = openStore(dir_.string(), FingerprintParams{}, StoreAccess::READ_ONLY);
        useEverything(*store, StoreAccess::READ_ONLY);
        fs::resize_file(data(), pristine_.size() / 2);
        useEverything(*store, StoreAccess::READ_ONLY);
    });
    EXPECT_EQ(result, 1);
}

TEST_F(LmdbDamageTest, ChangedBytesInAnyPageAreWorkedWithOrAClearError)
{
    // Deterministic damage: in every page, each byte of the header and then
    // every 193rd byte, inverted, one at a time.
    std::vector<std::size_t> offsets;
    for (std::size_t page = 0; page < pristine_.size() / PAGE; ++page) {
        for (std::size_t i = 0; i < 16; ++i)
            offsets.push_back(page * PAGE + i);
        for (std::size_t i = 16; i < PAGE; i += 193)
            offsets.push_back(page * PAGE + i);
    }
    std::map<int, std::vector<std::size_t>> outcomes;
    for (std::size_t offset : offsets) {
        std::string damaged = pristine_;
        damaged[offset] = static_cast<char>(~damaged[offset]);
        writeData(damaged);
        outcomes[openAndUse()].push_back(offset);
    }
    for (const auto& [result, where] : outcomes) {
        std::string list;
        for (std::size_t i = 0; i < where.size() && i < 20; ++i)
            list += " " + std::to_string(where[i]);
        EXPECT_TRUE(result == 0 || result == 1)
            << where.size() << " changed bytes end in " << (result >= 100 ? "signal " : "code ")
            << (result >= 100 ? result - 100 : result) << ", at offsets" << list;
    }
    EXPECT_GT(outcomes[1].size(), 0u) << "some damage must be found";
}

} // namespace
} // namespace harklet::server
