// The label of a medium with no volume to keep it in: a folder, or a
// check's overlay over one. It lives in memory for the run, so a label the
// run sets is seen by the run and written nowhere.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <string>
#include <utility>

#include "platform/host/services/text.h"
#include "platform/zav.h"

namespace zavhost {

class HeldLabel {
public:
    HeldLabel() = default;
    // Taken as it is: a medium below has already made it a label.
    explicit HeldLabel(std::string text) : text_(std::move(text)) {}
    // A label as the machine file gives it: the first 11 characters, in
    // upper case, as a volume would hold them.
    static HeldLabel from_machine_file(const std::string& given) { return HeldLabel(upper_ascii(given.substr(0, 11))); }

    ReturnCode query(std::string* label) const {
        *label = text_;
        return rc_ok;
    }
    // 19 on a protected medium, 123 for more than 11 characters.
    ReturnCode set(const std::string& label, bool write_protected) {
        if (write_protected) return rc_write_protected;
        if (label.size() > 11) return rc_invalid_name;
        text_ = upper_ascii(label);
        set_in_run_ = true;
        return rc_ok;
    }
    bool set_in_run() const { return set_in_run_; }

private:
    std::string text_;
    bool set_in_run_ = false;
};

}  // namespace zavhost
