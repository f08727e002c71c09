-- 规则命中次数（所有节点汇总）
create table if not exists `cluster_rule_hit` (
    `type` smallint unsigned not null default 0 comment '规则类型',
    `rule_id` varchar(64) not null default '' comment '规则ID',
    `hit` int unsigned not null default 0 comment '命中次数',
    `ext1` int unsigned not null default 0 comment '扩展计数1',
    `ext2` int unsigned not null default 0 comment '扩展计数2',
    `ext3` int unsigned not null default 0 comment '扩展计数3',
    primary key (`type`, `rule_id`)
) charset=utf8mb4 comment '规则命中汇总';
