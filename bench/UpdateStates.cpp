// Time of one UpdateManager::UpdateStates pass over 1,000 listed products with no download
// running, each product with one uninstaller on disk (the one existence check a pass makes per
// product). The same number of bare existence checks is timed as the floor.
#include "updatemanager/src/UpdateManager.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

using namespace Velmora::UpdateManager;
namespace fs = boost::filesystem;

int main()
{
    constexpr int kProducts = 1000;
    constexpr int kPasses = 200;

    const fs::path folder = fs::temp_directory_path() / fs::unique_path("velmora-bench-%%%%-%%%%");
    fs::create_directories(folder);
    std::vector<std::string> uninstallers;
    for (int i = 0; i < kProducts; ++i) {
        uninstallers.push_back((folder / ("uninstall-" + std::to_string(i) + ".sh")).string());
        std::ofstream(uninstallers.back()) << "#!/bin/sh\n";
    }

    // Microseconds per pass over kProducts products, with or without one uninstaller each.
    auto timePasses = [&](bool withUninstallers) {
        UpdateManager manager("", "http://127.0.0.1:1", "mac", 0);
        manager.SetUseResourcesServer(false);
        for (int i = 0; i < kProducts; ++i) {
            LocalProductData data(std::to_string(100000 + i), "soft", "Product " + std::to_string(i), "1.0", "");
            if (withUninstallers)
                data.m_uninstallers.push_back(uninstallers[i]);
            manager.AddProduct(data);
        }
        manager.UpdateStates();
        const auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < kPasses; ++pass)
            manager.UpdateStates();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return std::chrono::duration<double, std::micro>(elapsed).count() / kPasses;
    };
    const double bareMicros = timePasses(false);
    const double passMicros = timePasses(true);

    // The floor: the existence checks alone, made the way the pass makes them (lstat).
    const auto start = std::chrono::steady_clock::now();
    std::size_t found = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        for (const std::string& path : uninstallers) {
            boost::system::error_code error;
            found += fs::exists(fs::symlink_status(path, error)) ? 1 : 0;
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double existsMicros = std::chrono::duration<double, std::micro>(elapsed).count() / kPasses;

    fs::remove_all(folder);
    std::printf("UpdateStates, %d products, no uninstaller:   %8.1f us per pass\n", kProducts, bareMicros);
    std::printf("UpdateStates, %d products, one uninstaller:  %8.1f us per pass (goal: under 2000 us)\n", kProducts,
        passMicros);
    std::printf("%d bare existence checks (lstat), the floor: %8.1f us (%zu found)\n", kProducts, existsMicros,
        found / kPasses);
    return 0;
}
