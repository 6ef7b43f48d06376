/*
 * Passes index parts straight to the sink in call order, so entries must be added in file order
 * and end() called last.
 */
#include "format/index_writer.h"

namespace format {

IndexWriter::IndexWriter(ByteSink& out, const IndexHeader& header) : out_(out) {
    out_.put(header.bytes());
}

void IndexWriter::add(ByteView masked_name, const EntryBody& body) {
    out_.put(masked_name);
    out_.put(body.bytes());
}

void IndexWriter::end() {
    out_.put(Bytes(kReserveTail, kReserveByte));
}

}  // namespace format
