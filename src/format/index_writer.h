// The one writer of an index as the rebuild lays it, for the rebuild and
// compaction: the header, the entries in order (each a masked name and its
// body), then the reserve tail of kReserveTail bytes of 0xFF.
#pragma once

#include <cstdint>

#include "format/format.h"

namespace format {

class IndexWriter {
  public:
    // Writes header (IndexHeader::for_build) to out first.
    IndexWriter(ByteSink& out, const IndexHeader& header);
    // The next entry: its stored name as masked, terminator included, and its body.
    void add(ByteView masked_name, const EntryBody& body);
    // Writes the reserve tail: the index is whole.
    void end();

  private:
    ByteSink& out_;
};

}  // namespace format
