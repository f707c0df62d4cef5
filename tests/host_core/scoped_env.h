// An environment variable set for one test. The system's clock reads
// SOURCE_DATE_EPOCH and the time zone once, so it is told to read them
// again, both when the value is set and when the old one is put back.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/host/services/clock.h"

namespace hosttest {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr) setenv(name, value, 1);
        else unsetenv(name);
        zavhost::clock_read_environment();
    }
    ~ScopedEnv() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
        zavhost::clock_read_environment();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace hosttest
