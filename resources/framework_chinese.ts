<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>QObject</name>
    <message>
        <source>ERROR: %1 need more params</source>
        <translation>错误：%1 缺少参数</translation>
    </message>
    <message>
        <source>WARNING: more params to %1</source>
        <translation>警告：%1 参数太多</translation>
    </message>
    <message>
        <source>ERROR: more params to %1: &quot;%2&quot; belongs to no option</source>
        <translation>错误：%1 参数太多：“%2”不属于任何选项</translation>
    </message>
    <message>
        <source>ERROR: Invalid value &quot;%1&quot; to %2: a switch takes no value or one of 1/0, yes/no, true/false, on/off</source>
        <translation>错误：%2 的值“%1”无效：开关不带值，或取 1/0、yes/no、true/false、on/off 之一</translation>
    </message>
</context>
</TS>
