// The volume's clusters as a picture's data: the table says free, used or
// bad; the directories, walked on request, say whose a used cluster is.
// Every walk is bounded by the volume: a chain stops at its first fault, and
// a directory is entered only through a cluster no one owned before, so a
// directory that holds itself or a cross-linked chain ends the walk there.
#include <deque>

#include "platform/host/media/fat/directory.h"
#include "platform/host/media/fat/short_name.h"
#include "platform/host/media/fat/volume.h"

namespace zavhost::fat {

namespace {

// A path deeper than this is not a path any system tool could give.
constexpr std::size_t path_bound = 512;

struct Pending {
    std::uint32_t cluster;
    std::string path;  // "" for the root
};

// Marks the chain from first as the file's, up to the first cluster that is
// not used or is someone else's. *owned_first: the first cluster was free to take.
ReturnCode claim_chain(Fs& fs, ClusterMap* map, std::uint32_t first, std::uint32_t file, bool* owned_first) {
    *owned_first = false;
    if (!fs.geo.is_cluster(first)) return rc_ok;
    ChainWalker walker(fs.fat, fs.geo, first);
    for (std::uint32_t steps = 0; steps <= fs.geo.cluster_count; ++steps) {
        const std::uint32_t c = walker.cluster();
        const std::size_t at = c - 2;
        if (map->use[at] != ClusterUse::used || map->owner[at] != 0) return rc_ok;
        map->owner[at] = file;
        if (c == first) *owned_first = true;
        bool end = false;
        // A broken link ends the chain's picture, not the map.
        if (walker.advance(&end) != rc_ok || end) return rc_ok;
    }
    return rc_ok;
}

ReturnCode map_owners(Fs& fs, ClusterMap* map) {
    map->owner.assign(map->use.size(), 0);
    std::deque<Pending> directories{{root_directory, ""}};
    while (!directories.empty()) {
        Pending dir = std::move(directories.front());
        directories.pop_front();
        DirCursor cursor(fs, dir.cluster);
        for (;;) {
            EntryPos pos;
            RawEntry raw{};
            bool done = false;
            // A directory that cannot be read further is pictured as far as it was read.
            if (cursor.next(&pos, &raw, &done) != rc_ok || done || raw[0] == 0x00) break;
            if (raw[0] == entry_deleted || raw[0] == '.' || (entry_attributes(raw) & attr_volume_label) != 0) continue;
            std::string path = dir.path + "\\" + decode_short_name(raw.data());
            if (path.size() > path_bound) continue;
            map->files.push_back(path);
            const auto index = static_cast<std::uint32_t>(map->files.size());
            bool owned_first = false;
            ReturnCode rc = claim_chain(fs, map, entry_cluster(raw), index, &owned_first);
            if (rc != rc_ok) return rc;
            if (entry_is_directory(raw) && owned_first) directories.push_back({entry_cluster(raw), std::move(path)});
        }
    }
    return rc_ok;
}

}  // namespace

ReturnCode FatVolume::map_clusters(bool owners, ClusterMap* map) {
    *map = ClusterMap{};
    const Geometry& g = fs_.geo;
    map->system_sectors = g.data_start;
    map->sectors_per_cluster = g.sectors_per_cluster;
    map->bytes_per_sector = g.bytes_per_sector;
    map->fat12 = g.type == FatType::fat12;
    map->use.assign(g.cluster_count, ClusterUse::free);
    ReturnCode rc = rc_ok;
    for (std::uint32_t c = 2; c <= g.last_cluster() && rc == rc_ok; ++c) {
        std::uint32_t value = 0;
        rc = fs_.fat.get(c, &value);
        if (rc != rc_ok) break;
        if (value == fs_.fat.bad_mark()) map->use[c - 2] = ClusterUse::bad;
        else if (value != 0) map->use[c - 2] = ClusterUse::used;
    }
    if (rc == rc_ok && owners) rc = map_owners(fs_, map);
    return finish(rc);
}

}  // namespace zavhost::fat
