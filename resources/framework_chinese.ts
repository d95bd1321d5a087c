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
</context>
</TS>
