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

-- 各节点最近一次上报的规则命中次数：节点离线时仍计入汇总
create table if not exists `cluster_node_rule_hit` (
    `sid` char(32) not null comment '节点ID',
    `hits` longtext not null comment '最近一次上报的非零命中次数（JSON）',
    `update_time` int unsigned not null default 0 comment '上报时间',
    primary key (`sid`)
) charset=utf8mb4 comment '节点规则命中次数';
