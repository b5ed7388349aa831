// The last few values a thread made, kept to be handed out again: a look
// through at most N, the oldest replaced. Only for values that making again
// would give alike, so that a hit and a miss give the same answer.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

template <class TEntry, size_t N> class TRecent {
public:
    // The first kept entry that match takes, or null.
    template <class TMatch> const TEntry* Find(TMatch match) const {
        for (const std::optional<TEntry>& entry : FEntries)
            if (entry && match(*entry)) return &*entry;
        return nullptr;
    }

    const TEntry& Add(TEntry entry) {
        std::optional<TEntry>& slot = FEntries[FNext++ % N];
        slot = std::move(entry);
        return *slot;
    }

private:
    std::array<std::optional<TEntry>, N> FEntries;
    size_t FNext = 0;
};
