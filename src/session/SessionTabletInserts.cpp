// The public tablet inserts of Session: the plain forms raise every failure as a plain
// OrvexException, after one DEBUG line.

#include <exception>
#include <string>
#include <utility>

#include "model/Logging.h"
#include "session/PlainException.h"
#include "session/SessionImpl.h"
#include "session/WritePath.h"

namespace {

using TabletMap = std::unordered_map<std::string, Tablet*>;

}  // namespace

// This form and the other overloads below that take `sorted` pass exceptions through with their
// own types. Only the plain forms convert them.
void Session::insertTablet(Tablet& tablet, bool sorted) {
    impl_->writes().insertTabletReusingBuffers(tablet, sorted);
}

void Session::insertTablet(Tablet& tablet) {
    try {
        // With false, the rows are not taken as already sorted.
        insertTablet(tablet, false);
    } catch (const std::exception& e) {
        log_debug(e.what());
        throw orvex::PlainException(e.what());
    }
}

void Session::insertAlignedTablet(Tablet& tablet) { insertAlignedTablet(tablet, false); }

void Session::insertAlignedTablet(Tablet& tablet, bool sorted) {
    try {
        // The flag is set on the caller's tablet before the send and stays set whether or not the
        // insert succeeds.
        tablet.setAligned(true);
        insertTablet(tablet, sorted);
    } catch (const std::exception& e) {
        log_debug(e.what());
        throw orvex::PlainException(e.what());
    }
}

void Session::insertTablets(TabletMap& tablets, bool sorted) {
    impl_->writes().insertTablets(tablets, sorted);
}

void Session::insertTablets(TabletMap& tablets) {
    try {
        impl_->writes().insertTablets(tablets, false);
    } catch (const std::exception& e) {
        log_debug(e.what());
        throw orvex::PlainException(e.what());
    }
}

void Session::insertAlignedTablets(TabletMap& tablets, bool sorted) {
    try {
        // Every tablet is marked aligned before the write starts, and stays marked if the write
        // then fails.
        for (const auto& entry : tablets) WritePath::tabletOf(entry).setAligned(true);
        impl_->writes().insertTablets(tablets, sorted);
    } catch (const std::exception& e) {
        log_debug(e.what());
        throw orvex::PlainException(e.what());
    }
}

// Table-model inserts have no plain wrapper, so exceptions keep their types. false means the rows
// are not taken as sorted.
void Session::insertRelationalTablet(Tablet& tablet) {
    impl_->writes().insertRelationalTablet(tablet, false);
}

void Session::insertRelationalTablet(Tablet& tablet, bool sorted) {
    impl_->writes().insertRelationalTablet(tablet, sorted);
}
