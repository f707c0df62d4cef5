// The names of a folder medium's directories, found without regard to case.
// A Listing is one directory's 8.3 names; the ListingIndex keeps the
// listings of the directories looked into, by real path, within a bound on
// the names they hold together. Pure bookkeeping: the folder medium reads
// the directories and tells the index what it made and removed.
#pragma once

#ifndef ZAV_HOST_BUILD
#error "a ZAV host header: the program sees only platform/zav.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/services/text.h"

namespace zavhost {

// One host directory's names, each as the host spells it, in the order the
// directory gave them. Each upper-case name has one entry, found by a hash.
// When two spellings fold to one name, the upper-case spelling wins; of two
// others, the first the directory gave.
class Listing {
public:
    // The host spelling of the upper-case name, or nullptr.
    const char* find(const std::string& upper) const;
    // A host name as the directory gives it; the caller has checked that it
    // is a valid 8.3 name once upper-cased.
    void add(const std::string& host);
    // Forgets the upper-case name; false when it was not there.
    bool remove(const std::string& upper);
    // f(upper, host) in the directory's order.
    template <typename F>
    void each(F f) const {
        for (const Name& n : names_)
            if (n.host[0] != '\0') f(upper_ascii(n.host), std::string(n.host));
    }
    std::size_t size() const { return count_; }

private:
    struct Name {
        char host[13];  // at most "NAMEEEEE.EXT" and its NUL; empty: forgotten
    };
    static std::size_t hash(const std::string& upper);
    void rebuild(std::size_t table_size);

    std::vector<Name> names_;
    std::vector<std::uint32_t> table_;  // index + 1 into names_; 0: empty
    std::size_t count_ = 0;
};

class ListingIndex {
public:
    explicit ListingIndex(std::size_t max_names) : max_names_(max_names) {}

    // The host spelling of the upper-case name in the directory's listing;
    // nullptr when the name is not in it or the directory has no listing.
    const char* find(const std::string& real, const std::string& upper);
    // A directory read afresh: its listing replaces the one kept. The least
    // recently used others then go while the names are over the bound; this
    // one stays whatever its size.
    const Listing* store(const std::string& real, Listing listing);
    // The host made the name in the directory, or removed it. A directory
    // without a listing is read when it is next looked into, so it needs
    // neither.
    void remember(const std::string& real, const std::string& host_name);
    void forget(const std::string& real, const std::string& upper);
    // The directory itself went.
    void drop(const std::string& real);
    void clear();

private:
    struct Kept {
        Listing listing;
        std::uint64_t last_use = 0;
    };
    void evict_all_but(const std::string& in_use);

    std::size_t max_names_;
    std::unordered_map<std::string, Kept> listings_;
    std::size_t names_ = 0;
    std::uint64_t clock_ = 0;  // counts uses, to find the least recent
};

}  // namespace zavhost
