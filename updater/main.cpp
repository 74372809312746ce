/*
 * Runs the updater application, handing it the factory that creates its update window.
 */
#include "updater/JUCEUpdaterApplication.h"

int main(int argc, char* argv[])
{
    using Velmora::Updater::JUCEUpdaterApplication;
    return JUCEUpdaterApplication::Main(argc, const_cast<const char**>(argv),
                                        &JUCEUpdaterApplication::CreateUpdaterWindow);
}
