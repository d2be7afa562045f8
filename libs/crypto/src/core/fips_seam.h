// Seam between the validated-mode queries and the entropy sources, which are
// built later: the entropy code installs a provider that reports the kind of
// the active entropy-source method table (taking its own lock for reading).
#pragma once

namespace quzlc {

// Kinds of entropy-source method tables.
enum EntropySourceKind { kEntropySourceJitter = 1, kEntropySourceWithoutJitter = 2 };

using EntropyKindProvider = int (*)();

// Installs the provider; null restores the default, which answers as on a
// system without virtual-machine generation detection and without a test
// override: the tree-structured jitter source (kind 1).
void set_entropy_kind_provider(EntropyKindProvider provider);

}  // namespace quzlc
