# POCO's own CMake package when it is installed; otherwise imported targets over the plain
# libraries that Debian's libpoco-dev ships.
find_package(Poco QUIET COMPONENTS Foundation Net NetSSL Crypto Zip JSON Util)
if(NOT Poco_FOUND)
    foreach(component Foundation Net NetSSL Crypto Zip JSON Util XML)
        find_library(Poco_${component}_LIBRARY NAMES Poco${component} REQUIRED)
        add_library(Poco::${component} UNKNOWN IMPORTED)
        set_target_properties(Poco::${component} PROPERTIES IMPORTED_LOCATION ${Poco_${component}_LIBRARY})
    endforeach()
endif()
