#pragma once

#include <string>

namespace Velmora {
namespace UpdateManager {

// Events of the update manager, delivered synchronously on the thread that runs it (the GUI
// message thread) through EventSource<E>.

// The status of a range of products has been computed.
struct ProductListChangedEvent {
};

// A product's installer was initialised, its status changed, or its install job ended.
struct ProductChangedEvent {
    std::string m_sku;
    std::string m_type;
};

// A download's state on a periodic pass. m_progress is a fraction of 1 (the downloader's own
// scale), 1.0 once the download has finished.
struct DownloadProgressEvent {
    std::string m_sku;
    std::string m_type;
    double m_progress = 0.0;
    bool m_complete = false;
    bool m_interrupted = false;
};

// An install or uninstall job has finished. m_succeeded: an install left the product up to
// date, an uninstall left it not installed; false when the product was no longer found.
struct InstallFinishedEvent {
    std::string m_sku;
    std::string m_type;
    bool m_succeeded = false;
    bool m_uninstall = false;
};

} // namespace UpdateManager
} // namespace Velmora
