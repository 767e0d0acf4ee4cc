#pragma once

#include <string>
#include <vector>

// An ordered list of 8-bit strings. Kinds of list decide where the entries live; the
// line-list file operations work through this interface alone.
class TStrings {
public:
    TStrings() = default;
    TStrings(const TStrings&) = delete;
    TStrings& operator=(const TStrings&) = delete;
    virtual ~TStrings() = default;

    virtual int Count() const = 0;
    virtual std::string Get(int index) const = 0;
    virtual void Put(int index, const std::string& s) = 0;
    virtual void Add(const std::string& s) = 0;
    virtual void Clear() = 0;

    // Batches nest; only the outermost pair reaches SetUpdateState.
    void BeginUpdate();
    void EndUpdate();
    int UpdateCount() const noexcept { return FUpdateCount; }

    // The list as text: every entry followed by CR LF. A kind of list may write itself its own way.
    virtual std::string LinesToText() const;

protected:
    virtual void SetUpdateState(bool /*updating*/) {}
    // Used by LinesToText to size its result in a first pass; a kind of list that holds its
    // entries as they are can answer without copying them.
    virtual size_t EntryLength(int index) const { return Get(index).size(); }
    virtual void AppendEntry(int index, std::string& out) const { out += Get(index); }

private:
    int FUpdateCount = 0;
};

// Holds its entries in memory; compares them without regard to ASCII letter case.
class TStringList : public TStrings {
public:
    int Count() const override { return static_cast<int>(FItems.size()); }
    std::string Get(int index) const override;
    void Put(int index, const std::string& s) override;
    void Add(const std::string& s) override;
    void Clear() override { FItems.clear(); }
    void Delete(int index);

    int CompareStrings(const std::string& a, const std::string& b) const;
    // In-place, not stable: entries that compare equal come out in no defined order.
    void Sort();

    const std::vector<std::string>& Items() const noexcept { return FItems; }

protected:
    size_t EntryLength(int index) const override {
        return FItems[static_cast<size_t>(index)].size();
    }
    void AppendEntry(int index, std::string& out) const override {
        out += FItems[static_cast<size_t>(index)];
    }

private:
    std::vector<std::string> FItems;
};

// Ends a batch on every way out of a scope.
class TUpdateBatch {
public:
    explicit TUpdateBatch(TStrings& list) : FList(list) { FList.BeginUpdate(); }
    TUpdateBatch(const TUpdateBatch&) = delete;
    TUpdateBatch& operator=(const TUpdateBatch&) = delete;
    ~TUpdateBatch() { FList.EndUpdate(); }

private:
    TStrings& FList;
};
