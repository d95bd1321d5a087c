// Attribute rules: parsing "PATTERN=FLAGS" and applying the rules to the tree.
#include "kq_attributes.h"

#include "fat.h"
#include "kq_item.h"

namespace {

// The glob as a regular expression over a whole image path.
QString globExpression(const QString &qsGlob)
{
    const bool bFromRoot = qsGlob.contains(QLatin1Char('/'));
    QString qsPattern = qsGlob;
    if (bFromRoot && !qsGlob.startsWith(QLatin1Char('/')))
        qsPattern.prepend(QLatin1Char('/'));
    QString qsExpression = bFromRoot ? QStringLiteral("^") : QStringLiteral("^(?:.*/)?");
    const int n = qsPattern.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = qsPattern.at(i);
        if (c == QLatin1Char('*')) {
            if (i + 1 < n && qsPattern.at(i + 1) == QLatin1Char('*')) {
                // Steps onto the second star, so that it is not read again as a star of its own.
                ++i;
                // "**/" is any number of folders, none too.
                if (i + 1 < n && qsPattern.at(i + 1) == QLatin1Char('/')) {
                    ++i;
                    qsExpression += QStringLiteral("(?:.*/)?");
                } else {
                    qsExpression += QStringLiteral(".*");
                }
            } else {
                qsExpression += QStringLiteral("[^/]*");
            }
        } else if (c == QLatin1Char('?')) {
            qsExpression += QStringLiteral("[^/]");
        } else if (c == QLatin1Char('[')) {
            // A set runs to the next ']' (one right after the opening, or after
            // its '!', is a member); without one the '[' is itself.
            int j = i + 1;
            const bool bNegated = j < n && (qsPattern.at(j) == QLatin1Char('!') || qsPattern.at(j) == QLatin1Char('^'));
            if (bNegated)
                ++j;
            // Taken after the negation but before a leading ']' is stepped over, so that ']' ends
            // up in the set: in "[]a]" the set is ']' and 'a'.
            const int i32First = j;
            if (j < n && qsPattern.at(j) == QLatin1Char(']'))
                ++j;
            while (j < n && qsPattern.at(j) != QLatin1Char(']'))
                ++j;
            if (j >= n) {
                // i has not moved, so what follows the '[' is still read as glob: "a[b*" matches
                // "a[bcd".
                qsExpression += QStringLiteral("\\[");
                continue;
            }
            QString qsSet;
            for (int k = i32First; k < j; ++k) {
                const QChar member = qsPattern.at(k);
                // These would end, nest or negate the set in the expression. '-' is left bare so
                // that "[a-f]" stays a range.
                if (member == QLatin1Char('\\') || member == QLatin1Char('[') || member == QLatin1Char(']') ||
                    member == QLatin1Char('^'))
                    qsSet += QLatin1Char('\\');
                qsSet += member;
            }
            // A set never matches the '/' between names.
            qsExpression += (bNegated ? QStringLiteral("[^/") : QStringLiteral("[")) + qsSet + QLatin1Char(']');
            // j is at the closing ']', which the loop's own step then passes.
            i = j;
        } else {
            // Escaped so that characters with a meaning in expressions stand for themselves: the
            // '.' of "x.txt" matches a dot alone.
            qsExpression += QRegularExpression::escape(QString(c));
        }
    }
    return qsExpression + QLatin1Char('$');
}

}  // namespace

// Reads the flags from left to right into one mask to set and one to clear, then compiles the
// pattern. "*.sys=rhs-a" gives read-only, hidden and system to set and archive to clear. *pRule is
// written on success alone, *pqsReason on failure alone.
bool kq_parseAttributeRule(const QString &qsText, KQ_AttributeRule *pRule, QString *pqsReason)
{
    // The flags follow the last '=': a name may hold one, the flags never do.
    const int i32Equals = qsText.lastIndexOf(QLatin1Char('='));
    if (i32Equals < 0) {
        *pqsReason = QStringLiteral("no '=' between the pattern and the flags");
        return false;
    }
    KQ_AttributeRule rule;
    rule.qsText = qsText;
    // "a=b=r" is split into the pattern "a=b" and the flags "r".
    rule.qsPattern = qsText.left(i32Equals);
    if (rule.qsPattern.isEmpty()) {
        *pqsReason = QStringLiteral("the pattern is empty");
        return false;
    }
    const QString qsFlags = qsText.mid(i32Equals + 1);
    // A sign holds for the letters after it until the next sign, and letters before any sign set:
    // "r-hs+a" sets r and a, clears h and s.
    bool bClear = false;
    bool bLetterDue = false;  // a sign waits for its letters
    int i32Letters = 0;
    for (const QChar c : qsFlags) {
        if (c == QLatin1Char('+') || c == QLatin1Char('-')) {
            // Two signs in a row, as in "+-r". bClear still holds the earlier sign here, which is
            // the one the message has to name.
            if (bLetterDue) {
                *pqsReason = QStringLiteral("no attribute letter after '%1'").arg(bClear ? QLatin1Char('-') : QLatin1Char('+'));
                return false;
            }
            bClear = c == QLatin1Char('-');
            bLetterDue = true;
            continue;
        }
        uint8_t u8Bit = 0;
        switch (c.toLower().unicode()) {
        case 'r':
            u8Bit = ATTR_READ_ONLY;
            break;
        case 'h':
            u8Bit = ATTR_HIDDEN;
            break;
        case 's':
            u8Bit = ATTR_SYSTEM;
            break;
        case 'a':
            u8Bit = ATTR_ARCHIVE;
            break;
        default:
            *pqsReason = QStringLiteral("'%1' is no attribute letter").arg(c);
            return false;
        }
        bLetterDue = false;
        ++i32Letters;
        if (bClear) {
            rule.u8Clear |= u8Bit;
            // Taking the bit out of the other mask lets the last mention of a letter win ("r-r"
            // clears r) and keeps the two masks from sharing a bit.
            rule.u8Set &= static_cast<uint8_t>(~u8Bit);
        } else {
            rule.u8Set |= u8Bit;
            rule.u8Clear &= static_cast<uint8_t>(~u8Bit);
        }
    }
    // The loop notices a missing letter only at the next sign, so a sign at the very end ("r-") is
    // caught here, along with empty flags.
    if (bLetterDue || i32Letters == 0) {
        *pqsReason = i32Letters == 0 && !bLetterDue ? QStringLiteral("no flags after '='")
                                                    : QStringLiteral("no attribute letter after '%1'")
                                                          .arg(bClear ? QLatin1Char('-') : QLatin1Char('+'));
        return false;
    }
    rule.expression = QRegularExpression(globExpression(rule.qsPattern), QRegularExpression::CaseInsensitiveOption);
    // A glob can still give an invalid expression, for instance a range that runs backwards,
    // "[z-a]".
    if (!rule.expression.isValid()) {
        *pqsReason = QStringLiteral("the pattern cannot be read");
        return false;
    }
    *pRule = rule;
    return true;
}

// The expression is anchored at both ends, so a hit means the whole path matched, not a part of
// it.
bool kq_attributeRuleMatches(const KQ_AttributeRule &rule, const QString &qsImagePath)
{
    return rule.expression.match(qsImagePath).hasMatch();
}

QVector<KQ_AttributeRule> kq_applyAttributeRules(const QVector<KQ_AttributeRule> &rules, KQ_Items &items)
{
    QVector<bool> qvMatched(rules.size(), false);
    // Record 0 is passed over, so no rule changes it or counts as matched by it.
    for (int i = 1; i < items.recordCount() && !rules.isEmpty(); ++i) {
        KQ_Item &record = items.record(i);
        const QString qsImagePath = items.imagePath(i);
        for (int k = 0; k < rules.size(); ++k) {
            const KQ_AttributeRule &rule = rules.at(k);
            if (!kq_attributeRuleMatches(rule, qsImagePath))
                continue;
            qvMatched[k] = true;
            // Bits in neither mask stay as they were: an item with hidden and archive under "r-a"
            // ends with read-only and hidden. The next rule starts from this result.
            record.u8Attributes = static_cast<uint8_t>((record.u8Attributes | rule.u8Set) & ~rule.u8Clear);
        }
    }
    // Keeps the order of the rules; with nothing to match against, they all come back.
    QVector<KQ_AttributeRule> qvUnmatched;
    for (int k = 0; k < rules.size(); ++k) {
        if (!qvMatched.at(k))
            qvUnmatched.append(rules.at(k));
    }
    return qvUnmatched;
}
