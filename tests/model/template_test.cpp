/*
 * Checks how a template tree is turned into bytes. A template has a name and an aligned flag, and
 * holds measurement leaves and inner nodes. serialize() writes the template's name and flag, then
 * one record for each leaf reached through the tree. readRecords parses those bytes back into a
 * map keyed by dotted path, so the checks do not depend on the order of children. The tests cover
 * empty templates, how a leaf's codes are encoded, nested and shared paths, refusal of cycles and
 * null children, and refusal of duplicate names.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "Exceptions.h"
#include "MyStringBuffer.h"
#include "Template.h"
#include "support/HexDigits.h"

namespace {

using orvex::hextest::hex;

// The codes are taken as plain ints and cast to the enum types, so a test can pass values wider
// than a byte, such as 0x10C, and see what is written.
std::shared_ptr<MeasurementNode> leaf(const std::string& name, int32_t type = TSDataType::INT32,
                                      int32_t encoding = 0, int32_t compressor = 0) {
    return std::make_shared<MeasurementNode>(
        name, static_cast<TSDataType::TSDataType>(type),
        static_cast<TSEncoding::TSEncoding>(encoding),
        static_cast<CompressionType::CompressionType>(compressor));
}

// An inner node whose children the test can cut again, to release reference cycles.
struct LoopNode : TemplateNode {
    explicit LoopNode(const std::string& name) : TemplateNode(name) {}
    const TemplateChildren& getChildren() const override { return children; }
    bool isMeasurement() const override { return false; }
    // Filled directly by the tests, with no name or null check, so cycles and null entries can be
    // built; a node holding itself or a partner keeps both alive until the map is cleared.
    TemplateChildren children;
};

// One leaf record as decoded; the three codes are single bytes, widened through unsigned char so
// that a byte such as 0xFF reads as 255, not -1.
struct Record {
    bool aligned;
    int type, encoding, compressor;
};

// Reads the records back, keyed by full path, so the checks do not depend on map order.
std::map<std::string, Record> readRecords(const std::string& bytes, std::string& name,
                                          bool& aligned) {
    MyStringBuffer buffer(bytes);
    // The header holds the template's name and then its own aligned flag, before any record.
    name = buffer.getString();
    aligned = buffer.getBool();
    std::map<std::string, Record> records;
    // Each record is a prefix path, the aligned flag of the leaf's direct parent, the leaf's name,
    // and three single-byte codes; the loop runs until every byte is consumed.
    while (buffer.hasRemaining()) {
        std::string prefix = buffer.getString();
        bool prefixAligned = buffer.getBool();
        std::string leafName = buffer.getString();
        Record r{prefixAligned, static_cast<unsigned char>(buffer.getChar()),
                 static_cast<unsigned char>(buffer.getChar()),
                 static_cast<unsigned char>(buffer.getChar())};
        // An empty prefix marks a leaf directly under the template, so it is keyed by its own name
        // ("top"); otherwise prefix "a.b" and leaf "x" give "a.b.x". A repeated path overwrites
        // the earlier record.
        records[prefix.empty() ? leafName : prefix + "." + leafName] = r;
    }
    return records;
}

}  // namespace

// With no children only the header is written, and only its last byte follows the aligned flag.
TEST(TemplateTest, EmptyTemplates) {
    EXPECT_EQ(
        "0000000174"
        "01",
        hex(Template("t", true).serialize()));
    EXPECT_EQ(
        "0000000174"
        "00",
        hex(Template("t", false).serialize()));
}

TEST(TemplateTest, MeasurementDirectlyUnderTheTemplate) {
    for (bool aligned : {true, false}) {
        Template t("t", aligned);
        // The leaf's record repeats the template's flag as its parent flag, because the template
        // is its direct parent.
        t.addToTemplate(leaf("s1"));
        EXPECT_EQ(std::string("0000000174") + (aligned ? "01" : "00") + "00000000" +
                      (aligned ? "01" : "00") +
                      "000000027331"
                      "010000",
                  hex(t.serialize()));
    }
}

TEST(TemplateTest, MeasurementBytesKeepLowEightBits) {
    // Only the low eight bits of each code are kept: 0x10C gives 0C, 0x203 gives 03 and 0x7FF
    // gives FF.
    auto node = leaf("m", 0x10C, 0x203, 0x7FF);
    EXPECT_EQ(
        "000000016D"
        "0C03FF",
        hex(node->serialize()));
    EXPECT_TRUE(node->isMeasurement());
    EXPECT_TRUE(node->getChildren().empty());
}

TEST(TemplateTest, NestedPathsAndAlignedParents) {
    // template (aligned) -> a (aligned) -> b (not aligned) -> x
    //                    -> c (aligned) -> y
    //                    -> empty (aligned, nothing below)
    //                    -> top
    Template t("tpl", true);
    auto a = std::make_shared<InternalNode>("a", true);
    auto b = std::make_shared<InternalNode>("b", false);
    auto c = std::make_shared<InternalNode>("c", true);
    b->addChild(leaf("x", TSDataType::DOUBLE, 2, 1));
    a->addChild(b);
    c->addChild(leaf("y", TSDataType::TEXT));
    t.addToTemplate(a);
    t.addToTemplate(c);
    // An inner node with nothing below writes no record, so the three leaves x, y and top make
    // exactly three records.
    t.addToTemplate(std::make_shared<InternalNode>("empty", true));
    t.addToTemplate(leaf("top", TSDataType::BOOLEAN));

    std::string name;
    bool aligned = false;
    auto records = readRecords(t.serialize(), name, aligned);
    EXPECT_EQ("tpl", name);
    EXPECT_TRUE(aligned);
    ASSERT_EQ(3u, records.size());
    EXPECT_FALSE(records.at("a.b.x").aligned);  // only the direct parent counts
    EXPECT_EQ(TSDataType::DOUBLE, records.at("a.b.x").type);
    EXPECT_EQ(2, records.at("a.b.x").encoding);
    EXPECT_EQ(1, records.at("a.b.x").compressor);
    EXPECT_TRUE(records.at("c.y").aligned);
    // top hangs directly under the template, which is aligned.
    EXPECT_TRUE(records.at("top").aligned);
}

TEST(TemplateTest, SharedSubtreesAreAllowedCyclesAreRefused) {
    auto shared = std::make_shared<InternalNode>("g", false);
    shared->addChild(leaf("s"));
    auto p = std::make_shared<InternalNode>("p", false);
    auto q = std::make_shared<InternalNode>("q", false);
    // The same node g under both p and q is written once for each path that reaches it.
    p->addChild(shared);
    q->addChild(shared);
    Template ok("ok");
    ok.addToTemplate(p);
    ok.addToTemplate(q);
    std::string name;
    bool aligned = true;
    auto records = readRecords(ok.serialize(), name, aligned);
    EXPECT_EQ(1u, records.count("p.g.s"));
    EXPECT_EQ(1u, records.count("q.g.s"));

    auto loopA = std::make_shared<LoopNode>("a");
    auto loopB = std::make_shared<LoopNode>("b");
    // a and b hold each other, so following the children never ends without a check for nodes
    // already on the path.
    loopA->children["b"] = loopB;
    loopB->children["a"] = loopA;
    Template cyclic("cyclic");
    cyclic.addToTemplate(loopA);
    EXPECT_THROW(cyclic.serialize(), OrvexException);

    auto self = std::make_shared<LoopNode>("self");
    self->children["self"] = self;
    Template selfLoop("selfLoop");
    selfLoop.addToTemplate(self);
    EXPECT_THROW(selfLoop.serialize(), OrvexException);

    auto holder = std::make_shared<LoopNode>("holder");
    // A null child is refused when serializing, not when it is added.
    holder->children["null"] = nullptr;
    Template withNull("withNull");
    withNull.addToTemplate(holder);
    EXPECT_THROW(withNull.serialize(), OrvexException);

    // Emptying loopB's map releases loopA and then loopB; self holds itself, so its own map must
    // be emptied too.
    loopB->children.clear();
    self->children.clear();
}

TEST(TemplateTest, ChildrenAreKeyedByName) {
    Template t("t");
    t.addToTemplate(leaf("s"));
    // Children are keyed by name at the template level, so a second "s" is refused, and so is a
    // null node.
    EXPECT_THROW(t.addToTemplate(leaf("s")), OrvexException);
    EXPECT_THROW(t.addToTemplate(nullptr), OrvexException);
    InternalNode inner("n", true);
    EXPECT_TRUE(inner.isAligned());
    EXPECT_FALSE(inner.isMeasurement());
    inner.addChild(leaf("s"));
    // InternalNode keeps the same one-name-per-child rule as the template.
    EXPECT_THROW(inner.addChild(leaf("s")), OrvexException);
}
