-- 故障转移计数
create table if not exists `cluster_corrupt_transfer_help` (
    `group_id` int unsigned not null default 0 comment '负载均衡分组ID',
    `node_id` int unsigned not null default 0 comment '节点ID',
    `cnt` int unsigned not null default 0 comment '连续检测失败次数',
    `is_corrupted` tinyint unsigned not null default 0 comment '是否故障 0-正常 1-故障',
    `last_time` int unsigned not null default 0 comment '上次检测时间',
    primary key (`group_id`, `node_id`)
) charset=utf8mb4 comment '故障转移辅助表';
