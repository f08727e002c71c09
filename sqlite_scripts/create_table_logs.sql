-- 操作日志表
CREATE TABLE IF NOT EXISTS `pl_logs` (
    `id` integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    -- 操作人用户ID，0为系统
    `uid` integer NOT NULL DEFAULT 0,
    -- 日志类型，0为系统日志
    `log_type` integer NOT NULL DEFAULT 0,
    -- 日志内容
    `content` text NOT NULL DEFAULT '',
    -- 记录时间
    `create_time` integer NOT NULL DEFAULT (strftime('%s'))
);

-- 操作日志索引
CREATE INDEX IF NOT EXISTS `logs_createTime_logType_uid` ON `pl_logs` (`create_time`, `log_type`, `uid`);
