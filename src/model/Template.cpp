/*
 * Builds template trees and writes them out as one flat byte string. Children are kept in a map
 * keyed by name, and both inner nodes and templates add them through one checker that refuses null
 * children and duplicate names. Serialization walks the tree depth-first with an explicit stack.
 * For each measurement leaf it writes the dotted path of its parent, whether that path is aligned,
 * and the leaf's own bytes; inner nodes only extend paths and record which ones are aligned.
 */
#include "Template.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "MyStringBuffer.h"

namespace {

void addChecked(TemplateChildren& children, const std::shared_ptr<TemplateNode>& child,
                const std::string& parent) {
    if (!child) {
        throw OrvexException("Template node " + parent + ": null child.");
    }
    // emplace leaves the map unchanged when the name is already present, so the first child of a
    // name stays and a second one is refused.
    if (!children.emplace(child->getName(), child).second) {
        throw OrvexException("Template node " + parent + " already has a child named " +
                             child->getName() + ".");
    }
}

}  // namespace

const TemplateChildren& TemplateNode::getChildren() const {
    // Leaves have no children, and one shared empty map lets serialize iterate over any node the
    // same way.
    static const TemplateChildren kNoChildren;
    return kNoChildren;
}

std::string MeasurementNode::serialize() const {
    MyStringBuffer buffer;
    buffer.putString(getName());
    buffer.putChar(static_cast<char>(dataType_));
    buffer.putChar(static_cast<char>(encoding_));
    buffer.putChar(static_cast<char>(compressor_));
    return std::move(buffer.str);
}

void InternalNode::addChild(const std::shared_ptr<TemplateNode>& child) {
    addChecked(children_, child, getName());
}

void Template::addToTemplate(const std::shared_ptr<TemplateNode>& child) {
    addChecked(children_, child, name_);
}

std::string Template::serialize() const {
    MyStringBuffer buffer;
    buffer.putString(name_);
    buffer.putBool(aligned_);

    std::unordered_set<std::string> alignedPaths;
    if (aligned_) {
        // The empty prefix stands for the template itself, so leaves directly under an aligned
        // template are written as aligned.
        alignedPaths.insert("");
    }

    // Inner nodes already expanded, each with the index of the inner node above it (-1 for
    // the template), so that a node reappearing among its own ancestors is caught as a cycle
    // while the same node shared by two unrelated parents is still allowed.
    struct Expanded {
        const TemplateNode* node;
        long parent;
    };
    struct Pending {
        std::string prefix;
        const TemplateNode* node;
        long parent;
    };
    std::vector<Expanded> expanded;
    std::vector<Pending> stack;
    for (const auto& child : children_) {
        if (!child.second) {
            throw OrvexException("Template " + name_ + ": null child " + child.first + ".");
        }
        stack.push_back({"", child.second.get(), -1});
    }

    while (!stack.empty()) {
        Pending top = std::move(stack.back());
        stack.pop_back();
        if (top.node->isMeasurement()) {
            buffer.putString(top.prefix);
            // A leaf's alignment is looked up by its parent's path, which is always recorded
            // because a parent is expanded before its children are pushed.
            buffer.putBool(alignedPaths.count(top.prefix) != 0);
            buffer.concat(top.node->serialize());
            continue;
        }
        std::string path =
            top.prefix.empty() ? top.node->getName() : top.prefix + "." + top.node->getName();
        // Walks only this node's ancestor chain. Example: A holds B and B holds A. The second A
        // arrives with parent index 1 (B); the walk checks B, then A at index 0, and throws.
        for (long a = top.parent; a >= 0; a = expanded[static_cast<size_t>(a)].parent) {
            if (expanded[static_cast<size_t>(a)].node == top.node) {
                throw OrvexException("Template " + name_ + " contains a cycle at " + path + ".");
            }
        }
        if (top.node->isAligned()) {
            alignedPaths.insert(path);
        }
        const long self = static_cast<long>(expanded.size());
        expanded.push_back({top.node, top.parent});
        for (const auto& child : top.node->getChildren()) {
            if (!child.second) {
                throw OrvexException("Template " + name_ + ": null child " + child.first +
                                     " under " + path + ".");
            }
            stack.push_back({path, child.second.get(), self});
        }
    }
    return std::move(buffer.str);
}
