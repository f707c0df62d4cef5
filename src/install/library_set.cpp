/*
 * Lists, group by group, the libraries a boot system takes from the running one. copy_library_set
 * walks the rows in order and copies those whose group library_wanted accepts, so row order is
 * copy order. A basic type gets the 15 common rows and one video row, 16 copies; the graphical
 * group has 24 rows and the VTS group 2.
 */
#include "install/library_set.h"

// The 13th common library is named again as the 21st of the graphical group:
// the graphical types copy it a second time over the first copy.
const LibraryRow library_set[] = {
    {library_common, "ZVDOSCL.DLL"},
    {library_common, "ZVKERNL.DLL"},
    {library_common, "ZVNLSUP.DLL"},
    {library_common, "ZVMSGTX.DLL"},
    {library_common, "ZVSESN.DLL"},
    {library_common, "ZVNPIPE.DLL"},
    {library_common, "ZVQUEUE.DLL"},
    {library_common, "ZVSIGNL.DLL"},
    {library_common, "ZVMOUCL.DLL"},
    {library_common, "ZVKBDCL.DLL"},
    {library_common, "ZVVIOCL.DLL"},
    {library_common, "ZVMONIT.DLL"},
    {library_common, "ZVCRTLB.DLL"},
    {library_common, "ZVUCONV.DLL"},
    {library_common, "ZVTIMER.DLL"},

    {library_video_removable, "ZVVHINI.DLL"},
    {library_video_fixed, "ZVVHADP.DLL"},

    {library_graphical, "GXWINMG.DLL"},
    {library_graphical, "GXDRAW.DLL"},
    {library_graphical, "GXFONTS.DLL"},
    {library_graphical, "GXSPOOL.DLL"},
    {library_graphical, "GXPRINT.DLL"},
    {library_graphical, "GXDISP.DLL"},
    {library_graphical, "GXCTRLS.DLL"},
    {library_graphical, "GXDLGMG.DLL"},
    {library_graphical, "GXMENUS.DLL"},
    {library_graphical, "GXHELPV.DLL"},
    {library_graphical, "GXCLIPB.DLL"},
    {library_graphical, "GXXCHG.DLL"},
    {library_graphical, "GXICONS.DLL"},
    {library_graphical, "GXPOINT.DLL"},
    {library_graphical, "GXRESRC.DLL"},
    {library_graphical, "GXSHAPI.DLL"},
    {library_graphical, "GXPMSGQ.DLL"},
    {library_graphical, "GXTHUNK.DLL"},
    {library_graphical, "GXMRES.DLL"},
    {library_graphical, "GXSESMG.DLL"},
    {library_graphical, "ZVCRTLB.DLL"},
    {library_graphical, "GXVIDHD.DLL"},
    {library_graphical, "GXBITMP.DLL"},
    {library_graphical, "GXKEYTB.DLL"},

    {library_vts, "VTSOBJ.DLL"},
    {library_vts, "VTSDESK.DLL"},
};
// The header declares the array without a bound, so other files cannot apply sizeof and need this
// count. The header's extern also gives both constants external linkage.
const std::size_t library_set_size = sizeof library_set / sizeof library_set[0];
// 15 common + 2 video + 24 graphical + 2 VTS = 43; adding or dropping a row means changing this
// number too.
static_assert(sizeof library_set / sizeof library_set[0] == 43);
