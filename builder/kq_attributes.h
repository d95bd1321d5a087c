// Attribute rules: "PATTERN=FLAGS" as "--attributes" takes them. PATTERN is a
// glob over image paths: '*' and '?' stay within one name, "**" crosses
// folders, "[...]" is one character of a set; a pattern without '/' names an
// item by its own name in any folder, one with a '/' is a path from the
// root. Letter case does not count, as FAT names do not tell it apart.
// FLAGS are the letters r (read-only), h (hidden), s (system) and a
// (archive), set, or cleared when a '-' comes before them (a '+' sets the
// letters after it again): "rhs-a". The rules apply in their order, each to
// what the ones before it left, so a later rule wins where two disagree.
#ifndef KQ_ATTRIBUTES_H
#define KQ_ATTRIBUTES_H

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>

class KQ_Items;

struct KQ_AttributeRule {
    QString qsText;      // the rule as given
    QString qsPattern;   // its pattern
    QRegularExpression expression;
    uint8_t u8Set = 0;   // ATTR_* bits the rule sets
    uint8_t u8Clear = 0; // and those it clears
};

// Reads one rule; false with *pqsReason (what is wrong, for an error line)
// when the text is no rule.
bool kq_parseAttributeRule(const QString &qsText, KQ_AttributeRule *pRule, QString *pqsReason);
// Whether a rule's pattern matches the image path ("/" and the names).
bool kq_attributeRuleMatches(const KQ_AttributeRule &rule, const QString &qsImagePath);
// Applies the rules to every file and directory of the tree, the implied
// directories too; the rules that matched nothing.
QVector<KQ_AttributeRule> kq_applyAttributeRules(const QVector<KQ_AttributeRule> &rules, KQ_Items &items);

#endif
