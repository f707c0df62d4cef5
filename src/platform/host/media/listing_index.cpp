/*
 * Finds the host's spelling of a name from its upper-case form, one directory at a time, and keeps
 * the total of names held within a bound. Each Listing is an open-addressed hash table whose slots
 * point into a list of names in directory order. ListingIndex maps real paths to listings, stamps
 * each use from a counter, and keeps names_ equal to the sum of the listings' sizes, so whatever
 * changes a listing must adjust that total. A directory has to be stored before names can be
 * found, remembered or forgotten in it.
 */
#include "platform/host/media/listing_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zavhost {

// Probes slot by slot until an empty one, which exists because add() keeps the table at most half
// full. The pointer returned leads into names_, so a later add() may invalidate it.
const char* Listing::find(const std::string& upper) const {
    if (table_.empty()) return nullptr;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash(upper) & mask; table_[i] != 0; i = (i + 1) & mask) {
        const Name& n = names_[table_[i] - 1];
        if (n.host[0] != '\0' && upper_ascii(n.host) == upper) return n.host;
    }
    return nullptr;
}

void Listing::add(const std::string& host) {
    std::string upper = upper_ascii(host);
    if (upper.size() >= sizeof(Name::host)) return;
    // Counts forgotten names too, as they still hold slots. With 16 slots eight names fit; for the
    // ninth, 9 * 2 = 18 exceeds 16 and the table grows to 32. Sizes stay powers of two, which the
    // mask relies on.
    if (table_.empty() || (names_.size() + 1) * 2 > table_.size()) rebuild(std::max<std::size_t>(16, table_.size() * 2));
    const std::size_t mask = table_.size() - 1;
    std::size_t i = hash(upper) & mask;
    for (; table_[i] != 0; i = (i + 1) & mask) {
        Name& n = names_[table_[i] - 1];
        if (n.host[0] == '\0' || upper_ascii(n.host) != upper) continue;
        // Upper-casing keeps the length, so the new spelling fits exactly over the old one.
        if (host == upper) std::memcpy(n.host, host.c_str(), host.size() + 1);
        return;
    }
    Name n{};
    std::memcpy(n.host, host.c_str(), host.size() + 1);
    names_.push_back(n);
    table_[i] = static_cast<std::uint32_t>(names_.size());
    ++count_;
}

bool Listing::remove(const std::string& upper) {
    if (table_.empty()) return false;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash(upper) & mask; table_[i] != 0; i = (i + 1) & mask) {
        Name& n = names_[table_[i] - 1];
        if (n.host[0] != '\0' && upper_ascii(n.host) == upper) {
            // Its place in the table stays, pointing at nothing, so the
            // names probed past it are still found.
            n.host[0] = '\0';
            --count_;
            return true;
        }
    }
    return false;
}

std::size_t Listing::hash(const std::string& upper) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : upper) h = (h ^ c) * 16777619u;
    return h;
}

// A bigger table; names forgotten are dropped on the way.
void Listing::rebuild(std::size_t table_size) {
    std::vector<Name> kept;
    for (const Name& n : names_)
        if (n.host[0] != '\0') kept.push_back(n);
    // Dropping names shifts the indexes, so the whole table is filled again from the new list.
    names_ = std::move(kept);
    table_.assign(table_size, 0);
    const std::size_t mask = table_size - 1;
    for (std::size_t k = 0; k < names_.size(); ++k) {
        std::size_t i = hash(upper_ascii(names_[k].host)) & mask;
        while (table_[i] != 0) i = (i + 1) & mask;
        table_[i] = static_cast<std::uint32_t>(k + 1);
    }
}

const char* ListingIndex::find(const std::string& real, const std::string& upper) {
    auto kept = listings_.find(real);
    if (kept == listings_.end()) return nullptr;
    kept->second.last_use = ++clock_;
    return kept->second.listing.find(upper);
}

const Listing* ListingIndex::store(const std::string& real, Listing listing) {
    // Takes the old listing's names off the total first; otherwise a directory read twice would be
    // counted twice.
    drop(real);
    names_ += listing.size();
    Kept& kept = listings_[real];
    kept.listing = std::move(listing);
    kept.last_use = ++clock_;
    evict_all_but(real);
    return &kept.listing;
}

void ListingIndex::evict_all_but(const std::string& in_use) {
    // The last listing is never evicted, so one directory larger than the bound can't make this
    // loop forever.
    while (names_ > max_names_ && listings_.size() > 1) {
        auto oldest = listings_.end();
        for (auto at = listings_.begin(); at != listings_.end(); ++at)
            if (at->first != in_use && (oldest == listings_.end() || at->second.last_use < oldest->second.last_use))
                oldest = at;
        if (oldest == listings_.end()) return;
        names_ -= oldest->second.listing.size();
        listings_.erase(oldest);
    }
}

void ListingIndex::remember(const std::string& real, const std::string& host_name) {
    auto kept = listings_.find(real);
    if (kept == listings_.end()) return;
    std::size_t before = kept->second.listing.size();
    kept->second.listing.add(host_name);
    // Grows by 1 for a new name and by 0 for one already there or refused. Nothing is evicted
    // here; the bound is applied at the next store().
    names_ += kept->second.listing.size() - before;
}

void ListingIndex::forget(const std::string& real, const std::string& upper) {
    auto kept = listings_.find(real);
    if (kept != listings_.end() && kept->second.listing.remove(upper)) --names_;
}

void ListingIndex::drop(const std::string& real) {
    auto kept = listings_.find(real);
    if (kept == listings_.end()) return;
    names_ -= kept->second.listing.size();
    listings_.erase(kept);
}

void ListingIndex::clear() {
    listings_.clear();
    names_ = 0;
}

}  // namespace zavhost
