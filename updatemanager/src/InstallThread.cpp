/*
 * Runs installs and uninstalls on one worker thread that two single-producer rings connect to the
 * owner. Main takes each pending installer in turn, runs it through RunJob and pushes it onto the
 * finished ring, where the owner collects it with PopFinishedJob. Between rounds the worker sleeps
 * up to kIdlePause, or less when Stop sets the flag and wakes it.
 */
#include "updatemanager/src/InstallThread.h"

#include "basictools/logger/CLog.h"
#include "updatemanager/src/InstallSteps.h"
#include "updatemanager/src/Installer.h"

#include <chrono>
#include <exception>

namespace Velmora {
namespace UpdateManager {

namespace {
// Enqueue sends no signal, so a job queued while the worker sleeps waits at most this long to
// start.
constexpr std::chrono::milliseconds kIdlePause(500);
}

InstallThread::InstallThread() : m_thread(&InstallThread::Main, this) {}

InstallThread::~InstallThread()
{
    Stop();
}

void InstallThread::Enqueue(Installer* installer) noexcept
{
    if (installer)
        m_pending.Push(installer);
}

bool InstallThread::HasFinishedJobs() const noexcept
{
    return !m_finished.Empty();
}

Installer* InstallThread::PopFinishedJob() noexcept
{
    Installer* installer = nullptr;
    m_finished.Pop(installer);
    return installer;
}

void InstallThread::Stop()
{
    {
        // The flag is set under the lock, so the worker either sees it in the wait predicate or is
        // already waiting when notify_all runs.
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_stop.store(true, std::memory_order_release);
    }
    m_wake.notify_all();
    // Joining its own thread makes std::thread::join throw, so a Stop called on the worker only
    // sets the flag.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void InstallThread::Main()
{
    try {
        CLog::GetInstance()->Log("install", kInfo, "Start install thread");
    } catch (...) {
    }
    while (!m_stop.load(std::memory_order_acquire)) {
        Installer* installer = nullptr;
        // The flag is checked before each pop, so jobs still waiting after a stop are never run; a
        // job already popped finishes and is pushed back first.
        while (!m_stop.load(std::memory_order_acquire) && m_pending.Pop(installer)) {
            RunJob(*installer);
            m_finished.Push(installer);
        }
        std::unique_lock<std::mutex> lock(m_wakeMutex);
        m_wake.wait_for(lock, kIdlePause, [this] { return m_stop.load(std::memory_order_acquire); });
    }
}

void InstallThread::RunJob(Installer& installer)
{
    // Nothing may end the thread: whatever escapes a job fails that job only.
    try {
        switch (installer.GetStatus()) {
        case ProductStatus::UninstallInProgress:
            // A failed uninstall leaves the status as it was.
            if (OpenUninstaller(installer.GetUninstallerPath(), installer.IsSilent()))
                installer.SetStatus(ProductStatus::UninstallComplete);
            break;
        case ProductStatus::InstallInProgress:
            installer.Run();
            break;
        default:
            break;
        }
    } catch (const std::exception& error) {
        try {
            CLog::GetInstance()->Log("install", kError, "Install job failed: ", error.what());
        } catch (...) {
        }
        // Only an install still marked in progress becomes Error; any status already set stays.
        if (installer.GetStatus() == ProductStatus::InstallInProgress)
            installer.SetStatus(ProductStatus::Error);
    } catch (...) {
        if (installer.GetStatus() == ProductStatus::InstallInProgress)
            installer.SetStatus(ProductStatus::Error);
    }
}

} // namespace UpdateManager
} // namespace Velmora
