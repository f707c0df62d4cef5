/*
 * Builds the target's CONFIG.SYS in one pass: fixed opening rows, statements derived by the
 * filters, then fixed closing rows. All of them write through the shared config_stream, which is
 * open only while write_generated_config runs. The filters also leave state behind in run, and the
 * closing rows depend on it, so the order of the steps matters.
 */
#include "config/generated_config.h"

#include <string>

#include "config/config_statements.h"
#include "config/install_filter.h"
#include "config/running_filter.h"
#include "run/run_context.h"


namespace {

enum class RowCondition { every_type, basic_type, gx_or_vts_type, vts_type, gx_type, serial_mouse };

// Rows before the filters open the file, rows after them close it.
enum class RowPlace { before_filters, after_filters };

struct FixedRow {
    const char* text;  // "%s" stands for target_root
    RowCondition condition;
    RowPlace place;
    const char* copied_first;  // copied into target_system_dir before the text is written, or nullptr
};

constexpr FixedRow fixed_rows[] = {
    {"PAUSEONERROR=NO\n", RowCondition::every_type, RowPlace::before_filters, nullptr},
    {"LIBPATH=.;\\ZAV\\DLL;\n", RowCondition::every_type, RowPlace::before_filters, nullptr},
    {"SET PATH=\\ZAV\n", RowCondition::every_type, RowPlace::before_filters, nullptr},
    {"SET DPATH=\\ZAV\n\n", RowCondition::every_type, RowPlace::before_filters, nullptr},
    {"PROTSHELL=\\ZAV\\CMD.EXE\n", RowCondition::basic_type, RowPlace::before_filters, nullptr},
    {"MEMMAN=NOSWAP,PROTECT\n", RowCondition::basic_type, RowPlace::before_filters, nullptr},
    {"PROTSHELL=\\ZAV\\GXSHELL.EXE\n", RowCondition::gx_or_vts_type, RowPlace::before_filters, nullptr},
    {"SET RUNVANTREL=\\ZAV\\GXSHELL.EXE\n", RowCondition::vts_type, RowPlace::before_filters, nullptr},
    {"SET AUTOSTART=PROGRAMS,TASKLIST,FOLDERS\n", RowCondition::vts_type, RowPlace::before_filters, nullptr},
    {"SET RUNVANTREL=\\ZAV\\CMD.EXE\n", RowCondition::gx_type, RowPlace::before_filters, nullptr},
    {"SET ZAV_SHELL=\\ZAV\\CMD.EXE\n", RowCondition::gx_or_vts_type, RowPlace::before_filters, nullptr},
    {"SET USER_INI=\\ZAV\\QDL_USER.INI\n", RowCondition::gx_or_vts_type, RowPlace::before_filters, nullptr},
    {"SET SYSTEM_INI=\\ZAV\\QDL_SYS.INI\n", RowCondition::gx_or_vts_type, RowPlace::before_filters, nullptr},
    {"DEVICE=\\ZAV\\GXDD.SYS\n", RowCondition::gx_or_vts_type, RowPlace::before_filters, nullptr},
    {"MEMMAN=SWAP,PROTECT\n", RowCondition::gx_or_vts_type, RowPlace::before_filters, nullptr},
    {"SWAPPATH=%s 512\n", RowCondition::gx_or_vts_type, RowPlace::before_filters, nullptr},
    {"SET PROMPT=[$p]\n", RowCondition::every_type, RowPlace::before_filters, nullptr},
    {"IOPL=YES\n", RowCondition::every_type, RowPlace::before_filters, nullptr},
    {"DEVICE=\\ZAV\\COM.SYS\n", RowCondition::serial_mouse, RowPlace::after_filters, "\\ZAV\\COM.SYS"},
    {"SET KEYS=ON\n", RowCondition::every_type, RowPlace::after_filters, nullptr},
};

bool holds(RowCondition condition) {
    switch (condition) {
    case RowCondition::every_type: return true;
    case RowCondition::basic_type: return type_basic();
    case RowCondition::gx_or_vts_type: return type_graphical();
    case RowCondition::vts_type: return type_vts();
    // The vts type has to be excluded here, or it would get a second RUNVANTREL statement that
    // contradicts its own.
    case RowCondition::gx_type: return type_graphical() && !type_vts();
    case RowCondition::serial_mouse: return run.serial_mouse != 0;
    }
    return false;
}

void write_fixed_rows(RowPlace place) {
    for (const FixedRow& row : fixed_rows) {
        // The condition is tested at the time of writing, not in advance, so a closing row sees
        // what the filters have set in run.
        if (row.place != place || !holds(row.condition)) continue;
        if (row.copied_first != nullptr) copy_file_shown(row.copied_first, run.target_system_dir);
        write_config_text(compose(row.text, run.target_root));
    }
}

}  // namespace

void write_generated_config() {
    ReturnCode rc = rc_ok;
    config_stream = text_open(target_config_path().c_str(), "wt", &rc);
    if (config_stream == nullptr) stop_config_write_failure(rc);

    write_fixed_rows(RowPlace::before_filters);
    // Has to run before the closing rows: emit_pointing_device_line sets run.serial_mouse on the
    // way, and that decides whether COM.SYS is copied and named.
    filter_running_config();
    // For the basic type the running filter stops after the file system and base devices, so the
    // display, keyboard, country and code-page statements come from here. The graphical types
    // already got theirs from the running configuration.
    if (type_basic()) filter_install_config();
    write_fixed_rows(RowPlace::after_filters);

    TextStream* stream = config_stream;
    // Cleared before the close, so that the shared pointer does not refer to a closed stream if
    // the failure path is taken.
    config_stream = nullptr;
    if (!text_close(stream, &rc)) stop_config_write_failure(rc);
}
