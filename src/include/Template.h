#ifndef ORVEX_TEMPLATE_H
#define ORVEX_TEMPLATE_H

#include <memory>
#include <string>
#include <unordered_map>

#include "DataTypes.h"
#include "OrvexExport.h"

class TemplateNode;
using TemplateChildren = std::unordered_map<std::string, std::shared_ptr<TemplateNode>>;

// A node below a schema template: an inner node grouping children under a path, or a
// measurement leaf. Nodes are shared by pointer and only read when a template is serialised.
class ORVEX_EXPORT TemplateNode {
public:
    explicit TemplateNode(const std::string& name) : name_(name) {}
    virtual ~TemplateNode() = default;

    const std::string& getName() const { return name_; }

    // Children by name; empty for a leaf.
    virtual const TemplateChildren& getChildren() const;
    virtual bool isMeasurement() const = 0;
    // Aligned flag of an inner node.
    virtual bool isAligned() const { return false; }
    // The node's own bytes; meaningful for measurement leaves only.
    virtual std::string serialize() const { return std::string(); }

private:
    std::string name_;
};

// A measurement leaf: name, data type, encoding and compressor, the last two carried as
// plain numbers.
class ORVEX_EXPORT MeasurementNode : public TemplateNode {
public:
    MeasurementNode(const std::string& name, TSDataType::TSDataType dataType,
                    TSEncoding::TSEncoding encoding, CompressionType::CompressionType compressor)
        : TemplateNode(name), dataType_(dataType), encoding_(encoding), compressor_(compressor) {}

    bool isMeasurement() const override { return true; }
    // Length-prefixed name, then the low 8 bits of type, encoding and compressor.
    std::string serialize() const override;

    TSDataType::TSDataType getDataType() const { return dataType_; }
    TSEncoding::TSEncoding getEncoding() const { return encoding_; }
    CompressionType::CompressionType getCompressionType() const { return compressor_; }

private:
    TSDataType::TSDataType dataType_;
    TSEncoding::TSEncoding encoding_;
    CompressionType::CompressionType compressor_;
};

// An inner node: groups its children under its name; its aligned flag applies to the
// measurements directly below it.
class ORVEX_EXPORT InternalNode : public TemplateNode {
public:
    InternalNode(const std::string& name, bool isAligned)
        : TemplateNode(name), aligned_(isAligned) {}

    // Throws OrvexException for a null child or a name already taken.
    void addChild(const std::shared_ptr<TemplateNode>& child);

    const TemplateChildren& getChildren() const override { return children_; }
    bool isMeasurement() const override { return false; }
    bool isAligned() const override { return aligned_; }

private:
    bool aligned_;
    TemplateChildren children_;
};

// The top of a schema template tree.
class ORVEX_EXPORT Template {
public:
    explicit Template(const std::string& name, bool isAligned = false)
        : name_(name), aligned_(isAligned) {}

    const std::string& getName() const { return name_; }
    bool isAligned() const { return aligned_; }

    // Throws OrvexException for a null child or a name already taken.
    void addToTemplate(const std::shared_ptr<TemplateNode>& child);

    // The bytes template creation sends: name and aligned flag, then one record per
    // measurement (parent path, whether that parent is aligned, the leaf's own bytes).
    // Throws OrvexException when the tree holds a null child or a cycle.
    std::string serialize() const;

private:
    std::string name_;
    bool aligned_;
    TemplateChildren children_;
};

#endif  // ORVEX_TEMPLATE_H
