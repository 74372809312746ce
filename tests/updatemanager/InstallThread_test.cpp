/*
 * Tests the install thread singleton and the single-producer, single-consumer ring that holds its
 * queued jobs. Each fixture test starts from a destroyed singleton, enqueues Installer pointers,
 * and polls PopFinishedJob until the jobs come back. GateJob holds the worker inside one job by
 * making it block on a named pipe. While it is held, tests can fill the queue, stop the thread, or
 * count allocations with nothing finishing. Tests that leave work running destroy the thread
 * themselves before their jobs go out of scope, and a replaced global operator new counts
 * allocations per thread.
 */
#include "updatemanager/src/InstallThread.h"

#include "basictools/logger/CLog.h"

#include "updatemanager/src/Installer.h"

#include "tests/support/LogCapture.h"
#include "tests/support/ScopedTemporaryFolder.h"
#include "tests/support/ZipArchive.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <new>
#include <sstream>
#include <thread>

using namespace Velmora::UpdateManager;
using Velmora::CSingleton;
using Velmora::Test::LogCapture;
using Velmora::Test::ScopedTemporaryFolder;
using Velmora::Test::WriteZip;

// Counts the allocations of the calling thread, to show that enqueuing allocates nothing.
namespace {
// Counted per thread, so allocations made by the install thread never appear in a test thread's
// before-and-after comparison.
thread_local std::size_t t_allocations = 0;
}

// Every single-object new in the process passes here and bumps the calling thread's counter. A
// zero-byte request is turned into one byte so malloc still returns a usable pointer, and a failed
// malloc throws std::bad_alloc as the standard operator does.
void* operator new(std::size_t size)
{
    ++t_allocations;
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

// Memory now comes from malloc, so the matching deletes must return it with free; the sized form
// below ignores its size.
void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace {

using namespace std::chrono_literals;

// The install thread of one test: created fresh, destroyed (stopped) at the end.
class InstallThreadTest : public ::testing::Test {
protected:
    // Destroying in SetUp drops any worker an earlier test left behind, so each test starts with
    // an empty queue. TearDown does the same so no worker outlives the test's folder.
    void SetUp() override { CSingleton<InstallThread>::Destroy(); }
    void TearDown() override { CSingleton<InstallThread>::Destroy(); }

    // The tests rely on GetInstance handing back a running thread again after Destroy.
    static InstallThread& Thread() { return *CSingleton<InstallThread>::GetInstance(); }

    // An install job whose file is missing: running it turns InstallInProgress into UpdateNeeded.
    Installer MissingFileJob(const std::string& name) const
    {
        // The path inside the test folder is never written, which is what makes the file missing.
        Installer installer;
        installer.SetUrlAndInstallerFilePath("https://example.test/" + name, m_folder.File(name));
        installer.SetStatus(ProductStatus::InstallInProgress);
        return installer;
    }

    // Polls the condition every 2 ms. It returns true as soon as the condition holds, and false
    // once the limit (5 s by default) has passed, with no final check after the deadline.
    template <typename Condition>
    static bool WaitFor(Condition condition, std::chrono::milliseconds limit = 5s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Root of every file the jobs of one test use.
    ScopedTemporaryFolder m_folder;
};

// A job that holds the install thread until the test lets it go: its confirm file is a pipe,
// so reading the installer type waits for the test to write it. The installer file itself is
// no archive, so the job ends in Error.
class GateJob {
public:
    explicit GateJob(const ScopedTemporaryFolder& folder)
    {
        const std::string path = folder.Write("gate", "not an archive");
        // The confirm file is made a named pipe, so the worker's read of it blocks until Release
        // writes into it; mkfifo fails if the path already exists.
        EXPECT_EQ(0, ::mkfifo((path + ".confirm").c_str(), 0600));
        m_installer.SetUrlAndInstallerFilePath("https://example.test/gate", path);
        m_installer.SetStatus(ProductStatus::InstallInProgress);
    }
    // Releasing on destruction frees a worker still blocked on the pipe when a test ends early,
    // for example after a failed assertion.
    ~GateJob() { Release(); }

    Installer* Get() { return &m_installer; }

    // Returns once the install thread is inside the job: a pipe opens for writing only while
    // someone has it open for reading.
    void WaitUntilRunning()
    {
        const std::string pipe = m_installer.GetInstallerFilePath() + ".confirm";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // A non-blocking open for writing fails while no reader has the pipe open, so each failure
        // means the worker has not reached the confirm file yet; retried every 2 ms for up to 5 s.
        while ((m_fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // On timeout m_fd stays negative, so Release later does nothing.
        ASSERT_GE(m_fd, 0) << "the install thread never started the job";
    }

    void Release()
    {
        // Nothing to do when the pipe was never opened or was already released; m_fd is reset
        // below so the destructor's second call is a no-op.
        if (m_fd < 0)
            return;
        // The worker reads this as the installer type and treats the gate file as a ZIP archive;
        // its content is not one, so the job ends in Error.
        const std::string type = R"({"extension": ".zip"})";
        EXPECT_EQ(static_cast<ssize_t>(type.size()), ::write(m_fd, type.data(), type.size()));
        ::close(m_fd);
        m_fd = -1;
    }

private:
    Installer m_installer;
    // -1 while no write end of the pipe is held.
    int m_fd = -1;
};

TEST(SpscRing, IndexesLieOnSeparateCacheLinesBeforeTheSlots)
{
    const InstallThread::JobRing ring;
    const auto write = reinterpret_cast<std::uintptr_t>(ring.WriteIndexAddress());
    const auto read = reinterpret_cast<std::uintptr_t>(ring.ReadIndexAddress());
    const auto slots = reinterpret_cast<std::uintptr_t>(ring.SlotsAddress());
    // An address divided by 64 gives its 64-byte cache-line number. The two indexes must fall on
    // different lines with the write index first, and the slots must start on a line after the
    // read index.
    EXPECT_NE(write / 64, read / 64);
    EXPECT_LT(write, read);
    EXPECT_LT(read / 64, slots / 64);
    EXPECT_EQ(32u, InstallThread::JobRing::kCapacity);
}

TEST(SpscRing, KeepsOrderAcrossThreadsAndRefusesWhenFull)
{
    // Declared with 33 slots, the ring accepts 32 values: the 33rd Push is refused while nothing
    // has been popped.
    SpscRing<std::uint32_t, 33> ring;
    for (std::uint32_t i = 0; i < 32; ++i)
        ASSERT_TRUE(ring.Push(i));
    EXPECT_FALSE(ring.Push(99));
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < 32; ++i) {
        ASSERT_TRUE(ring.Pop(value));
        ASSERT_EQ(i, value);
    }
    EXPECT_FALSE(ring.Pop(value));
    EXPECT_TRUE(ring.Empty());

    // One producer, one consumer, many laps of the ring: every value arrives once, in order.
    const std::uint32_t count = 50000;
    std::thread producer([&ring] {
        for (std::uint32_t i = 0; i < count;) {
            if (ring.Push(i))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    std::uint32_t received = 0;
    std::uint32_t outOfOrder = 0;
    while (received < count) {
        if (ring.Pop(value)) {
            // Mismatches are counted rather than asserted, so the consumer keeps draining and the
            // producer can finish and be joined before any failure is reported.
            outOfOrder += value != received;
            ++received;
        } else {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(0u, outOfOrder);
    producer.join();
    EXPECT_TRUE(ring.Empty());
}

TEST_F(InstallThreadTest, RunsJobsAndHandsThemBack)
{
    LogCapture log({"install"});
    Installer missing = MissingFileJob("Missing.dmg");
    Installer untouched = MissingFileJob("Other.dmg");
    // This status is not InstallInProgress, and the job is handed back without being run.
    untouched.SetStatus(ProductStatus::InstallerAvailable);

    // A null job is accepted but never handed back: only two jobs come back below.
    Thread().Enqueue(nullptr);
    Thread().Enqueue(&missing);
    Thread().Enqueue(&untouched);

    std::vector<Installer*> finished;
    // Each poll drains every finished job, since several may arrive between polls.
    ASSERT_TRUE(WaitFor([&] {
        while (Installer* job = Thread().PopFinishedJob())
            finished.push_back(job);
        return finished.size() == 2;
    }));
    // Jobs come back in the order they were enqueued.
    EXPECT_EQ(&missing, finished[0]);
    EXPECT_EQ(&untouched, finished[1]);
    EXPECT_EQ(ProductStatus::UpdateNeeded, missing.GetStatus());
    EXPECT_EQ(ProductStatus::InstallerAvailable, untouched.GetStatus()) << "other statuses are handed back untouched";
    EXPECT_FALSE(Thread().HasFinishedJobs());
    EXPECT_EQ(nullptr, Thread().PopFinishedJob());

    // Stopping the worker before reading the capture means nothing is still being logged from it.
    CSingleton<InstallThread>::Destroy();
    const auto messages = log.Messages("install", Velmora::kInfo);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ("Start install thread", messages.front());
}

TEST_F(InstallThreadTest, TheThirtyThirdWaitingJobIsDropped)
{
    // The gate keeps the worker busy, so none of the 33 jobs below can leave the queue while they
    // are enqueued.
    GateJob gate(m_folder);
    Thread().Enqueue(gate.Get());
    gate.WaitUntilRunning();

    // A deque keeps each element's address when more are pushed at the back, so the pointers
    // handed to Enqueue stay valid.
    std::deque<Installer> waiting;
    for (int i = 0; i < 33; ++i)
        waiting.push_back(MissingFileJob("job" + std::to_string(i)));
    for (Installer& job : waiting)
        Thread().Enqueue(&job);
    // The queue took 32 jobs, the ring's capacity, so the 33rd Enqueue found it full and that job
    // was lost.
    gate.Release();

    ASSERT_TRUE(WaitFor([&] {
        for (int i = 0; i < 32; ++i) {
            if (waiting[i].GetStatus() != ProductStatus::UpdateNeeded)
                return false;
        }
        return true;
    }));
    // Two idle polls later the last job has still not run.
    std::this_thread::sleep_for(1200ms);
    // Still InstallInProgress: the dropped job was never run.
    EXPECT_EQ(ProductStatus::InstallInProgress, waiting[32].GetStatus());
    // The gate job itself fails because its file is not a ZIP archive.
    EXPECT_EQ(ProductStatus::Error, gate.Get()->GetStatus());
    CSingleton<InstallThread>::Destroy();
}

TEST_F(InstallThreadTest, StopLetsTheRunningJobFinishAndRunsNoOther)
{
    GateJob gate(m_folder);
    Installer next = MissingFileJob("Next.dmg");
    Thread().Enqueue(gate.Get());
    gate.WaitUntilRunning();
    Thread().Enqueue(&next);

    // Destroy runs on another thread because it blocks until the worker stops, and the worker is
    // held inside the gate job.
    auto stopped = std::async(std::launch::async, [] { CSingleton<InstallThread>::Destroy(); });
    EXPECT_EQ(std::future_status::timeout, stopped.wait_for(300ms)) << "the join waits for the running job";
    EXPECT_EQ(ProductStatus::InstallInProgress, gate.Get()->GetStatus());

    // Once the pipe is written the running job ends in Error, Destroy returns, and the job queued
    // behind it stays unrun.
    gate.Release();
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(5s));
    EXPECT_EQ(ProductStatus::Error, gate.Get()->GetStatus());
    EXPECT_EQ(ProductStatus::InstallInProgress, next.GetStatus());
}

TEST_F(InstallThreadTest, DamagedArchiveFailsItsJobAndTheThreadGoesOn)
{
    // Starts with the four-byte ZIP local-header signature followed by 64 bytes of 0xff, so it
    // looks like an archive but cannot be read.
    const std::string damaged = m_folder.Write("Damaged.zip", std::string("PK\x03\x04", 4) + std::string(64, '\xff'));
    const std::string good = WriteZip(m_folder.File("Good.zip"), {{"Product/file.txt", "payload"}});
    Installer first;
    // No URL is needed to install a file already on disk.
    first.SetUrlAndInstallerFilePath("", damaged);
    first.SetStatus(ProductStatus::InstallInProgress);
    Installer second;
    second.SetUrlAndInstallerFilePath("", good);
    second.SetStatus(ProductStatus::InstallInProgress);

    Thread().Enqueue(&first);
    Thread().Enqueue(&second);

    // Waiting on the second job is enough: jobs run one at a time in queue order, so the first has
    // already ended.
    ASSERT_TRUE(WaitFor([&] { return second.GetStatus() != ProductStatus::InstallInProgress; }));
    EXPECT_EQ(ProductStatus::Error, first.GetStatus());
    EXPECT_EQ(ProductStatus::InstallComplete, second.GetStatus());
    // The archive's entries are extracted into the folder beside it.
    EXPECT_EQ("payload", ScopedTemporaryFolder::Read(m_folder.File("Product/file.txt")));
}

TEST_F(InstallThreadTest, EnqueuingNeverAllocates)
{
    InstallThread& thread = Thread();
    GateJob gate(m_folder);
    thread.Enqueue(gate.Get());
    gate.WaitUntilRunning();
    // The gate keeps every job queued, so nothing finishes during the measured calls; the 40 jobs
    // are built before the count is read so their construction is not counted.
    std::deque<Installer> jobs(40);

    const std::size_t before = t_allocations;
    // 40 jobs exceed the ring's 32 slots, so the later enqueues find it full and are dropped;
    // those calls must not allocate either.
    for (Installer& job : jobs)
        thread.Enqueue(&job);
    thread.Enqueue(nullptr);
    const bool finished = thread.HasFinishedJobs();
    Installer* popped = thread.PopFinishedJob();
    // Equal counts mean none of the enqueues, the null enqueue, HasFinishedJobs or PopFinishedJob
    // allocated on this thread.
    EXPECT_EQ(before, t_allocations);
    EXPECT_FALSE(finished);
    EXPECT_EQ(nullptr, popped);

    // The jobs must outlive the thread that holds them.
    gate.Release();
    // Releasing the gate lets the running job end, so Destroy can join the worker here, before the
    // deque (declared after the gate, so destroyed first) goes away.
    CSingleton<InstallThread>::Destroy();
}

} // namespace
