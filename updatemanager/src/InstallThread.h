#pragma once

#include "basictools/CSingleton.h"
#include "updatemanager/src/SpscRing.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Velmora {
namespace UpdateManager {

class Installer;

// The one background thread that runs installs and uninstalls, one job at a time. Reached
// through CSingleton<InstallThread>; creating the instance starts the thread, destroying it
// stops and joins it, after the job that is running (if any) has ended.
//
// Threads: Enqueue, HasFinishedJobs and PopFinishedJob belong to one thread, the update
// manager's (the only producer of the pending jobs and the only consumer of the finished
// ones); the worker thread is the other end of both rings. Stop may be called from that thread
// or from the one destroying the singleton. A queued installer must stay where it is until it
// comes back through PopFinishedJob (or the thread is stopped).
class InstallThread final : public CSingleton<InstallThread> {
public:
    // 33 places: one always stays free, so at most 32 jobs wait.
    static constexpr std::size_t kRingSlots = 33;
    using JobRing = SpscRing<Installer*, kRingSlots>;

    // Queues a job; the worker runs Run for InstallInProgress, the uninstaller for
    // UninstallInProgress, and hands back any other installer untouched. A null pointer is
    // ignored and a job is dropped silently when 32 wait already. Never blocks, never allocates.
    void Enqueue(Installer* installer) noexcept;

    bool HasFinishedJobs() const noexcept;
    // The next finished installer, carrying its final status; null when there is none.
    Installer* PopFinishedJob() noexcept;

    // Sets the stop flag and joins the worker; jobs still waiting are not run.
    void Stop();

    ~InstallThread() override;

private:
    friend class CSingleton<InstallThread>;
    InstallThread();

    void Main();
    void RunJob(Installer& installer);

    std::atomic<bool> m_stop{false};
    JobRing m_pending;
    JobRing m_finished;
    // Only to cut the idle pause short when stopping; the rings never take this lock.
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    // Last, so that everything the worker uses exists before it starts.
    std::thread m_thread;
};

} // namespace UpdateManager
} // namespace Velmora
