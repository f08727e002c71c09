-- 自定义规则表
CREATE TABLE IF NOT EXISTS `pl_customize_rules` (
    `id` integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    -- 1 所有网站生效，0 仅关联网站生效
    `is_global` integer NOT NULL DEFAULT 1,
    -- 来源：0 自定义规则，1 一键放行
    `src` integer NOT NULL DEFAULT 0,
    -- 启用状态
    `status` integer NOT NULL DEFAULT 1,
    -- 优先级
    `priority` integer NOT NULL DEFAULT 0,
    -- 创建时间
    `create_time` integer NOT NULL DEFAULT (strftime('%s')),
    -- 执行阶段
    `execute_phase` text NOT NULL DEFAULT 'access',
    -- 规则名称
    `name` text NOT NULL DEFAULT '',
    -- 关联网站
    `servers` text NOT NULL DEFAULT '',
    -- 命中后的动作（JSON）
    `action` text NOT NULL DEFAULT '{}',
    -- 条件树根节点（JSON）
    `root` text NOT NULL DEFAULT '{}'
);

CREATE INDEX IF NOT EXISTS `customizeRules_status_isGlobal_priority_createTime_name`
    ON `pl_customize_rules` (`status`, `is_global`, `priority`, `create_time`, `name`);

-- 非全局自定义规则与网站的关联表
CREATE TABLE IF NOT EXISTS `pl_customize_rule_website` (
    -- 规则ID
    `rule_id` integer,
    -- 网站名称
    `server_name` text NOT NULL DEFAULT ''
);

CREATE UNIQUE INDEX IF NOT EXISTS `customizeRuleWebsite_ruleId_serverName`
    ON `pl_customize_rule_website` (`rule_id`, `server_name`);
